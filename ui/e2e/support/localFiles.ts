// Files and databases a journey lays out in its temporary home, as the clients would write them.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';

/** Writes the text, making the folders it lies in. */
export function write(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

/** Runs the SQL on the database with the sqlite3 program; answers what it printed, trimmed. */
export function sqlite(database: string, sql: string): string {
  const run = spawnSync('sqlite3', [database], { input: sql, encoding: 'utf8', timeout: 10_000 });
  if (run.status !== 0) throw new Error(`sqlite3 failed on ${database}: ${run.stderr}`);
  return run.stdout.trim();
}
