// The Codex CLI's turn index after a history sync and a restore: a conversation of two turns
// against the fake relay, the session file's first line made 20 bytes longer by a sync to a
// longer provider id, then put back by a restore; each time `codex app-server` forks the
// conversation at its first turn, which reads that turn through the byte offsets of the index.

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
let env;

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

function run(program, args) {
  const done = spawnSync(program, args, {
    cwd: path.join(root, 'work'),
    env,
    input: '',
    encoding: 'utf8',
    timeout: 180_000,
  });
  assert.equal(done.status, 0, `${path.basename(program)} ${args.join(' ')}\n${done.stderr}`);
  return done.stdout;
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
function forkAtFirstTurn(threadId, turnId) {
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
  const home = path.join(root, '.codex');
  mkdirSync(home);
  mkdirSync(path.join(root, 'work'));
  const started = await startRelay();
  writeConfig(home, 'corvane', started.gateway);
  env = { ...process.env, HOME: root, CODEX_HOME: home, VARNEL_TEST_RELAY_KEY: relayKey };
});

after(() => {
  relay?.kill();
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a fork at the first turn completes after a sync to a longer provider id and after the restore', async () => {
  const home = path.join(root, '.codex');
  const gateway = readFileSync(path.join(home, 'config.toml'), 'utf8').match(/base_url = "([^"]+)"/)[1];
  run(codex, ['exec', '--skip-git-repo-check', 'first turn']);
  const [file] = sessionFile(home);
  const threadId = file.match(/([0-9a-f-]{36})\.jsonl$/)[1];
  run(codex, ['exec', '--skip-git-repo-check', 'resume', threadId, 'second turn']);
  const text = readFileSync(file, 'utf8');
  const turnIds = [...new Set([...text.matchAll(/"turn_id":"([^"]+)"/g)].map((found) => found[1]))];
  assert.equal(turnIds.length, 2);
  const firstLine = text.slice(0, text.indexOf('\n'));

  // 'corvane' and a provider id 20 bytes longer.
  writeConfig(home, 'corvane-relay-with-20-bytes', gateway);
  run(historyRunner, ['sync', home, 'never', '1']);
  const synced = readFileSync(file, 'utf8');
  assert.equal(synced.indexOf('\n'), firstLine.length + 20);
  expectForkCompleted(await forkAtFirstTurn(threadId, turnIds[0]), turnIds[0]);

  const [backup] = readdirSync(path.join(home, 'backups_state/provider-sync')).filter((name) => !name.startsWith('.'));
  run(historyRunner, ['restore', home, backup, 'never', '1']);
  assert.equal(readFileSync(file, 'utf8').slice(0, firstLine.length + 1), `${firstLine}\n`);
  expectForkCompleted(await forkAtFirstTurn(threadId, turnIds[0]), turnIds[0]);
});
