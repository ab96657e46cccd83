#!/bin/sh
# The main job: a sample table with memo texts made through the library, its
# table-function configuration under a demo DB2PATH, the declaration, and the
# table served as rows through our DB2-style host.
set -eu
build=${1:-build}
demo=${DEMO_DIR:-demo-data}
rm -rf "$demo"
mkdir -p "$demo/FUNCTION" "$demo/tables"
"$build/talvoro-example" "$demo/tables/EXAMPLE.DBF"
