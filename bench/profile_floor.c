/* Control for the profile open: what holding N topics in the C layout the
 * API hands out costs at least: N records of PrfTopic's size in fresh memory,
 * each written once, as a reader that stores every topic must. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "talvoro.h"

int main(int argc, char **argv) {
  size_t n = argc > 1 ? (size_t)atol(argv[1]) : 100000;
  PrfTopic *topics = malloc(n * sizeof *topics);
  if (!topics) return 1;
  for (size_t i = 0; i < n; ++i) {
    memset(&topics[i], 0, sizeof topics[i]);
    snprintf(topics[i].name, sizeof topics[i].name, "Topic%zu", i);
    topics[i].active = 1;
  }
  unsigned long sum = 0;
  for (size_t i = 0; i < n; i += 997) sum += (unsigned char)topics[i].name[5];
  printf("%zu %lu\n", n, sum);
  free(topics);
  return 0;
}
