// The Codex CLI's turn index after a history sync and a restore: conversations against the fake
// relay whose session file's first line a sync to a longer provider id makes 20 bytes longer and a
// restore puts back; each time every byte offset the index holds for the conversation is on a line
// start of its file, and `codex app-server` forks the conversation at its first turn, which reads
// that turn through those offsets. Also with a last line a killed Codex left cut short, and with a
// sync killed between a rename and its index commit before Codex writes another turn.

import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const buildDir = process.env.VARNEL_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build');
const relayPath = path.join(buildDir, 'fake_relay_server');
// Runs a whole sync or restore of the program's history code (a step name that never comes).
const historyRunner = path.join(buildDir, 'tests/codex_sync/history_crash_child');
const codex = path.resolve(import.meta.dirname, 'node_modules/.bin/codex');
// An active key of the relay's standard scenario.
const relayKey = 'sk-ada-codex-ci-9e1d44c07a2b5f38';

let relay;
let root;
let gateway;

function startRelay() {
  return new Promise((resolve, reject) => {
    relay = spawn(relayPath, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    relay.once('error', reject);
    relay.once('exit', (code) => reject(new Error(`fake_relay_server exited with ${code}`)));
    createInterface({ input: relay.stdout }).once('line', (line) => resolve(JSON.parse(line)));
  });
}

function writeConfig(home, provider, gateway) {
  writeFileSync(
    path.join(home, 'config.toml'),
    `model = "gpt-5"\nmodel_provider = "${provider}"\n\n[model_providers.${provider}]\nname = "Relay"\n` +
      `base_url = "${gateway}"\nwire_api = "responses"\nenv_key = "VARNEL_TEST_RELAY_KEY"\n`,
  );
}

// A Codex home of its own for each test, and the environment its programs run with.
function codexHome(name) {
  const home = path.join(root, name, '.codex');
  mkdirSync(home, { recursive: true });
  writeConfig(home, 'corvane', gateway);
  return { home, env: { ...process.env, HOME: path.dirname(home), CODEX_HOME: home, VARNEL_TEST_RELAY_KEY: relayKey } };
}

function spawnIn(env, program, args) {
  return spawnSync(program, args, { cwd: path.join(root, 'work'), env, input: '', encoding: 'utf8', timeout: 180_000 });
}

function run(env, program, args) {
  const done = spawnIn(env, program, args);
  assert.equal(done.status, 0, `${path.basename(program)} ${args.join(' ')}\n${done.stderr}`);
  return done.stdout;
}

// A conversation of two turns; its file, id and turn ids.
function twoTurns(env, home) {
  run(env, codex, ['exec', '--skip-git-repo-check', 'first turn']);
  const [file] = sessionFile(home);
  const threadId = file.match(/([0-9a-f-]{36})\.jsonl$/)[1];
  run(env, codex, ['exec', '--skip-git-repo-check', 'resume', threadId, 'second turn']);
  return { file, threadId, turnIds: turnIdsOf(file) };
}

function turnIdsOf(file) {
  const text = readFileSync(file, 'utf8');
  return [...new Set([...text.matchAll(/"turn_id":"([^"]+)"/g)].map((found) => found[1]))];
}

// Every byte offset the index holds for the conversation that is not where a line of the file
// starts (the file's end counts), as "{column} {offset}".
function offsetsOffTheLines(home, file, threadId) {
  assert.match(threadId, /^[0-9a-f-]{36}$/);
  const sql =
    `SELECT 'start' AS col, rollout_byte_offset AS at FROM thread_turns WHERE thread_id = '${threadId}' ` +
    `UNION ALL SELECT 'end', rollout_end_byte_offset FROM thread_turns WHERE thread_id = '${threadId}' ` +
    `UNION ALL SELECT 'next', next_rollout_byte_offset FROM thread_history_projection_state WHERE thread_id = '${threadId}'`;
  const done = spawnSync('sqlite3', ['-readonly', '-json', path.join(home, 'thread_history_1.sqlite'), sql], {
    encoding: 'utf8',
  });
  assert.equal(done.status, 0, done.stderr);
  const rows = JSON.parse(done.stdout || '[]').filter((row) => row.at !== null);
  assert.ok(rows.length > 0, 'the index holds the conversation');
  const bytes = readFileSync(file);
  const starts = new Set([0, bytes.length]);
  bytes.forEach((byte, at) => byte === 0x0a && starts.add(at + 1));
  return rows.filter((row) => !starts.has(row.at)).map((row) => `${row.col} ${row.at}`);
}

function backupIds(home) {
  return readdirSync(path.join(home, 'backups_state/provider-sync')).filter((name) => !name.startsWith('.'));
}

function sessionFile(home) {
  const found = [];
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.jsonl')) found.push(full);
    }
  };
  walk(path.join(home, 'sessions'));
  return found;
}

// Forks the conversation through its first turn in a fresh app server; the fork's answer.
function forkAtFirstTurn(env, threadId, turnId) {
  return new Promise((resolve, reject) => {
    const server = spawn(codex, ['app-server'], { cwd: path.join(root, 'work'), env, stdio: ['pipe', 'pipe', 'ignore'] });
    const timer = setTimeout(() => {
      server.kill();
      reject(new Error('the app server did not answer'));
    }, 180_000);
    server.once('error', reject);
    const send = (message) => server.stdin.write(`${JSON.stringify(message)}\n`);
    createInterface({ input: server.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.id === 1) {
        send({ method: 'initialized' });
        send({ id: 2, method: 'thread/fork', params: { threadId, lastTurnId: turnId } });
      } else if (message.id === 2) {
        clearTimeout(timer);
        // Gone before the next step, which refuses to run while Codex holds its files.
        server.once('exit', () => resolve(message));
        server.kill();
      }
    });
    send({ id: 1, method: 'initialize', params: { clientInfo: { name: 'varnel-test', version: '1.0' } } });
  });
}

function expectForkCompleted(answer, turnId) {
  assert.equal(answer.error, undefined, JSON.stringify(answer.error));
  const turns = answer.result.thread.turns;
  assert.deepEqual(
    turns.map((turn) => [turn.id, turn.status, turn.error]),
    [[turnId, 'completed', null]],
  );
}

before(async () => {
  root = mkdtempSync(path.join(tmpdir(), 'varnel-codex-index-'));
  mkdirSync(path.join(root, 'work'));
  ({ gateway } = await startRelay());
});

after(() => {
  relay?.kill();
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a fork at the first turn completes after a sync to a longer provider id and after the restore', async () => {
  const { home, env } = codexHome('plain');
  const { file, threadId, turnIds } = twoTurns(env, home);
  assert.equal(turnIds.length, 2);
  const text = readFileSync(file, 'utf8');
  const firstLine = text.slice(0, text.indexOf('\n'));

  // 'corvane' and a provider id 20 bytes longer.
  writeConfig(home, 'corvane-relay-with-20-bytes', gateway);
  run(env, historyRunner, ['sync', home, 'never', '1']);
  const synced = readFileSync(file, 'utf8');
  assert.equal(synced.indexOf('\n'), firstLine.length + 20);
  assert.deepEqual(offsetsOffTheLines(home, file, threadId), []);
  expectForkCompleted(await forkAtFirstTurn(env, threadId, turnIds[0]), turnIds[0]);

  const [backup] = backupIds(home);
  run(env, historyRunner, ['restore', home, backup, 'never', '1']);
  assert.equal(readFileSync(file, 'utf8').slice(0, firstLine.length + 1), `${firstLine}\n`);
  assert.deepEqual(offsetsOffTheLines(home, file, threadId), []);
  expectForkCompleted(await forkAtFirstTurn(env, threadId, turnIds[0]), turnIds[0]);
});

test('a last line a killed Codex cut short: the offsets move with the first line in the sync and back in the restore', async () => {
  const { home, env } = codexHome('cut-last-line');
  const { file, threadId, turnIds } = twoTurns(env, home);
  // What a Codex killed in the middle of a write leaves: half of a line, no line break.
  const whole = readFileSync(file);
  const lastLine = whole.subarray(whole.lastIndexOf(0x0a, whole.length - 2) + 1);
  const cut = Buffer.concat([whole, lastLine.subarray(0, Math.floor(lastLine.length / 2))]);
  writeFileSync(file, cut);
  assert.deepEqual(offsetsOffTheLines(home, file, threadId), []);

  writeConfig(home, 'corvane-relay-with-20-bytes', gateway);
  run(env, historyRunner, ['sync', home, 'never', '1']);
  const synced = readFileSync(file);
  assert.equal(synced.length, cut.length + 20 + 1, 'the first line 20 bytes longer, the cut line ended');
  assert.deepEqual(offsetsOffTheLines(home, file, threadId), []);
  expectForkCompleted(await forkAtFirstTurn(env, threadId, turnIds[0]), turnIds[0]);

  // The fork read the line the sync ended as a whole one, and Codex indexed up to the file's end:
  // the restore puts the first line back and keeps that line break.
  const [backup] = backupIds(home);
  run(env, historyRunner, ['restore', home, backup, 'never', '1']);
  assert.ok(readFileSync(file).equals(Buffer.concat([cut, Buffer.from('\n')])));
  assert.deepEqual(offsetsOffTheLines(home, file, threadId), []);
  expectForkCompleted(await forkAtFirstTurn(env, threadId, turnIds[0]), turnIds[0]);
});

test('a sync killed between a rename and its index commit, a Codex turn, then the next sync: every offset on its line', async () => {
  const { home, env } = codexHome('killed-sync');
  const { file, threadId, turnIds } = twoTurns(env, home);
  const lines = readFileSync(file, 'utf8').split('\n').length;

  writeConfig(home, 'corvane-relay-with-20-bytes', gateway);
  const killed = spawnIn(env, historyRunner, ['sync', home, 'thread-index-shift', '1']);
  assert.equal(killed.signal, 'SIGKILL', killed.stderr);
  assert.match(readFileSync(file, 'utf8').split('\n')[0], /"corvane-relay-with-20-bytes"/);
  assert.notDeepEqual(offsetsOffTheLines(home, file, threadId), [], 'the shift is owed');

  run(env, codex, ['exec', '--skip-git-repo-check', 'resume', '--last', 'third turn']);
  assert.ok(readFileSync(file, 'utf8').split('\n').length > lines, 'Codex wrote its turn to the file');
  assert.equal(turnIdsOf(file).length, 3);

  run(env, historyRunner, ['sync', home, 'never', '1']);
  assert.deepEqual(offsetsOffTheLines(home, file, threadId), []);
  expectForkCompleted(await forkAtFirstTurn(env, threadId, turnIds[0]), turnIds[0]);
});
