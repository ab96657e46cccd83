// node's dbffile as an independent reader and writer of Visual FoxPro
// tables: `write PATH` makes one, `read PATH` prints its fields and records
// as JSON. The module's directory comes from DBFFILE_DIR.
const { DBFFile } = require(process.env.DBFFILE_DIR);

async function main() {
  const [what, path] = process.argv.slice(2);
  if (what === 'write') {
    const fields = [
      { name: 'NAME', type: 'C', size: 10 },
      { name: 'QTY', type: 'I', size: 4 },
      { name: 'RATIO', type: 'B', size: 8, decimalPlaces: 2 },
      { name: 'AT', type: 'T', size: 8 },
      { name: 'BORN', type: 'D', size: 8 },
      { name: 'OK', type: 'L', size: 1 },
      { name: 'NUM', type: 'N', size: 8, decimalPlaces: 2 },
    ];
    const f = await DBFFile.create(path, fields, { fileVersion: 0x30 });
    await f.appendRecords([
      { NAME: 'Ada', QTY: -7, RATIO: 1.5, AT: new Date(Date.UTC(2024, 1, 29, 13, 45, 30)),
        BORN: new Date(Date.UTC(1815, 11, 10)), OK: true, NUM: 3.25 },
      { NAME: 'Bob', QTY: 2147483647, RATIO: -0.125, AT: null, BORN: null, OK: false, NUM: null },
    ]);
    return;
  }
  const r = await DBFFile.open(path);
  const records = await r.readRecords();
  console.log(JSON.stringify({ fields: r.fields.map((x) => [x.name, x.type, x.size]), records }));
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
