// Runs SQL in DuckDB, in memory, for the corpus recipe (docs/CORPUS.md) and
// its tests: each FILE, or each -c SQL, in order, in one session; every
// statement that returns rows is printed.
//
//   node scripts/duckdb/sql.mjs [--jsonl] (FILE.sql | -c SQL)...
//
// Without --jsonl, a table a person reads; with it, one JSON object per
// statement that returns columns: {"statement": N, "columns": [...], "rows": [[...], ...]},
// N counting from 0 over every statement run. Install DuckDB first with
// scripts/duckdb/install.sh.
import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

function usage() {
  process.stderr.write('usage: node sql.mjs [--jsonl] (FILE.sql | -c SQL)...\n');
  process.exit(2);
}

const args = process.argv.slice(2);
let jsonl = false;
const scripts = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--jsonl') jsonl = true;
  else if (args[i] === '-c' && i + 1 < args.length) scripts.push(args[++i]);
  else if (args[i].startsWith('-')) usage();
  else scripts.push(readFileSync(args[i], 'utf8'));
}
if (scripts.length === 0) usage();

function cell(value) {
  if (value === null || value === undefined) return 'NULL';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function printTable(columns, rows) {
  const text = rows.map((row) => row.map(cell));
  const widths = columns.map((c, i) => Math.max(c.length, ...text.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join(' | ').trimEnd();
  const out = [line(columns), widths.map((w) => '-'.repeat(w)).join('-+-')];
  for (const r of text) out.push(line(r));
  out.push(`(${rows.length} row${rows.length === 1 ? '' : 's'})`, '');
  process.stdout.write(out.join('\n') + '\n');
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
let index = 0;
try {
  for (const sql of scripts) {
    const statements = await connection.extractStatements(sql);
    for (let i = 0; i < statements.count; i++, index++) {
      const prepared = await statements.prepare(i);
      const reader = await prepared.runAndReadAll();
      const columns = reader.columnNames();
      // Statements that change the session answer with a Count or Success
      // column and no rows.
      const said = columns.length === 1 && (columns[0] === 'Count' || columns[0] === 'Success');
      if (columns.length === 0 || (said && reader.currentRowCount === 0)) continue;
      const rows = reader.getRowsJson();
      if (jsonl) process.stdout.write(JSON.stringify({ statement: index, columns, rows }) + '\n');
      else printTable(columns, rows);
    }
  }
} catch (error) {
  process.stderr.write(`duckdb: statement ${index}: ${error.message}\n`);
  process.exitCode = 1;
} finally {
  connection.closeSync();
}
