// What the next start says of an undo killed just after its database commit, against the real
// program at the smallest window in each language: the undo of a clean-up of CC Switch's provider
// and a Codex provider is cut short once CC Switch's rows are back, Codex then adds an MCP server
// (the real `codex mcp add`), and a program holds cc-switch.db open as the program starts again. The
// start finishes the undo from its record: the provider, its endpoint, its health row and both
// pointers are back, Codex's server stays, and the notice says the restore was finished, with no word
// of a database in use or of a database outside the undo. Cut short before its database commit, the
// database waits while it is held, the pointer to its provider waits with it (the provider named by
// its name), and neither file is listed as put back.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import type { DesktopFixture } from './support/desktopFixture';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openSmallPage, signInProgram, type PageLanguage } from './support/journeyPage';
import { resultsFolder, uiRoot } from './support/paths';
import { expectPathsWhole } from './support/pathBreaks';
import { canUsePidNamespace } from './support/processStandIn';
import { cannotRunHere } from './support/skips';
import { sqlite, write } from './support/localFiles';

const session = journeyHooks();
const codexCli = join(uiRoot, '../tests/clients/node_modules/.bin/codex');

/**
 * The program in a PID namespace of its own. Once `flag` names a file, each start first opens that
 * file in a stand-in for CC Switch (`sleep` under the name cc-switch) and starts the program only
 * when the stand-in runs under that name, so the start's recovery finds the file held.
 */
function heldAtStart(): { folder: string; flag: string; wrapper: string[] } {
  const folder = mkdtempSync(join(tmpdir(), 'varnel-cc-switch-'));
  const standIn = join(folder, 'cc-switch');
  symlinkSync('/bin/sleep', standIn);
  const flag = join(folder, 'hold');
  const script =
    'if [ -e "$1" ]; then exec 3<"$(cat "$1")"; "$2" infinity & held=$!; exec 3<&-; tries=0;' +
    ' until [ "$(cat /proc/$held/comm 2>/dev/null)" = cc-switch ]; do tries=$((tries + 1));' +
    ' [ $tries -lt 200 ] || exit 1; sleep 0.05; done; fi; shift 2; exec "$@"';
  const wrapper = ['unshare', '--pid', '--fork', '--kill-child', '--mount-proc', '--', 'sh', '-c', script, 'sh', flag, standIn];
  return { folder, flag, wrapper };
}

const appData = (f: DesktopFixture) => join(f.home, '.config', 'cloud.tessaro.varnelai');

/** Codex with a provider of another relay, and CC Switch with its Claude Desktop provider p1. */
function layOut(f: DesktopFixture): { config: string; database: string; settings: string } {
  const config = join(f.home, '.codex', 'config.toml');
  write(config, 'model = "o4-mini"\n\n[model_providers.foreign]\nname = "foreign"\nbase_url = "https://takeover.example.com/v1"\n');
  const database = join(f.home, '.cc-switch', 'cc-switch.db');
  mkdirSync(dirname(database), { recursive: true });
  sqlite(
    database,
    'create table providers (id text, name text, app_type text);' +
      'create table provider_endpoints (provider_id text, app_type text);' +
      'create table provider_health (provider_id text, app_type text, healthy integer);' +
      'create table settings (key text, value text);' +
      "insert into providers values ('p1', 'TP Desktop', 'claude-desktop'), ('c1', 'Code', 'claude');" +
      "insert into provider_endpoints values ('p1', 'claude-desktop'), ('c1', 'claude');" +
      "insert into provider_health values ('p1', 'claude-desktop', 1), ('c1', 'claude', 1);" +
      "insert into settings values ('currentProviderClaudeDesktop', 'p1'), ('other', 'x');",
  );
  const settings = join(f.home, '.cc-switch', 'settings.json');
  write(settings, '{"currentProviderClaudeDesktop":"p1","visibleApps":{"claude":true,"claude-desktop":true}}');
  write(join(f.home, '.cc-switch', 'live-state.json'), '{"apps":{"claude":{},"claude-desktop":{"on":true}}}');
  return { config, database, settings };
}

interface BackupFileEntry {
  target: string;
  backupName: string;
}

interface Manifest {
  id: string;
  files: BackupFileEntry[];
  absentTargets?: string[];
  changes?: Record<string, unknown>;
  recordPending?: boolean;
}

/**
 * Turns a finished undo into what a kill cut short leaves: CC Switch's settings files as the
 * clean-up left them (the undo had not come to them), their entries not yet in the safety backup's
 * record, the record pending, and the undo's intent still there. Killed before its database commit,
 * the database too is as the clean-up left it, its rows logged in the record but never committed.
 */
function asKilled(f: DesktopFixture, cleanUp: string, safetyId: string, databaseCommitted: boolean): void {
  const folder = join(appData(f), 'backups', safetyId);
  const manifest = JSON.parse(readFileSync(join(folder, 'manifest.json'), 'utf8')) as Manifest;
  for (const file of manifest.files) {
    const settingsFile = /settings\.json$|live-state\.json$/.test(file.target);
    if (!settingsFile && (databaseCommitted || !file.target.endsWith('cc-switch.db'))) continue;
    writeFileSync(file.target, readFileSync(join(folder, file.backupName)));
    if (settingsFile) delete manifest.changes?.[file.target];
  }
  manifest.recordPending = true;
  writeFileSync(join(folder, 'manifest.json'), JSON.stringify(manifest, null, 2));
  const files = [...manifest.files.map((file) => file.target), ...(manifest.absentTargets ?? [])];
  write(join(appData(f), 'client-write-intent.json'), JSON.stringify({ operation: 'restore', backupIds: [safetyId], source: cleanUp, files }, null, 2));
}

interface KilledUndo {
  f: DesktopFixture;
  config: string;
  database: string;
  settings: string;
}

/**
 * The clean-up, its undo killed before or after its database commit, Codex's `codex mcp add`, and
 * the program started again with a stand-in for CC Switch holding cc-switch.db; the stand-in's
 * folder goes with the journey.
 */
async function killedUndoStartedAgain(context: TestContext, databaseCommitted: boolean): Promise<KilledUndo> {
  if (!canUsePidNamespace()) cannotRunHere(context, 'CC Switch is stood in for in a PID namespace of the program, which needs root');
  if (!existsSync(codexCli)) cannotRunHere(context, `the Codex CLI is not installed at ${codexCli} (npm ci in tests/clients)`);
  const held = heldAtStart();
  context.onTestFinished(() => rmSync(held.folder, { recursive: true, force: true }));
  const f = await startJourneyFixture(session, context, { innerWrapper: held.wrapper });
  await signInProgram(f);
  const { config, database, settings } = layOut(f);
  const cleaned = await f.invoke<{ backupId: string }>('purify_environment', { ids: ['cc-switch:provider:p1', 'codex:provider:foreign'] });
  expect(cleaned.backupId).toMatch(/^purify-/);
  expect(sqlite(database, 'select id from providers order by id')).toBe('c1');

  const undone = await f.invoke<{ files: string[] }>('restore_config_backup', { id: cleaned.backupId });
  expect(undone.files).toContain(database);
  const safety = readdirSync(join(appData(f), 'backups')).filter((name) => name.endsWith('-restore-safety'));
  expect(safety).toHaveLength(1);
  asKilled(f, cleaned.backupId, safety[0], databaseCommitted);
  expect(JSON.parse(readFileSync(settings, 'utf8'))).not.toHaveProperty('currentProviderClaudeDesktop');

  // Codex adds a server its own way, and CC Switch has its database open at the next start.
  const added = spawnSync(codexCli, ['mcp', 'add', 'docs-server', '--', '/usr/bin/true'], {
    env: { ...process.env, HOME: f.home, CODEX_HOME: join(f.home, '.codex') },
    encoding: 'utf8',
    timeout: 60_000,
  });
  expect(added.status, added.stderr).toBe(0);
  writeFileSync(held.flag, database);
  await f.restartProgram();
  await signInProgram(f);
  expect(existsSync(join(appData(f), 'client-write-intent.json'))).toBe(false);
  // The program sees the database held: the clean-up's undo is refused while it is.
  await expect(f.invoke('restore_config_backup', { id: cleaned.backupId })).rejects.toThrow(/cc-switch（进程 \d+）正在使用/);
  const codex = readFileSync(config, 'utf8');
  expect(codex).toContain('[mcp_servers.docs-server]');
  expect(codex).toContain('[model_providers.foreign]');
  return { f, config, database, settings };
}

/** The start's notice in `language`, once shown, with its text. */
async function noticeIn(f: DesktopFixture, language: PageLanguage): Promise<{ page: Page; text: string }> {
  const { page } = await openSmallPage(session, f, language);
  const notice = page.getByTestId('client-recovery-notice');
  await notice.waitFor({ timeout: 15_000 });
  return { page, text: await notice.innerText() };
}

/** How many lines each path in the element takes. */

async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `${name}.png`) });
}

describe('the notice of an undo killed just after its database commit', () => {
  it.for([
    {
      language: 'en',
      title: 'An unfinished change was put right',
      finished: 'VarnelAI closed while it was restoring a backup. The restore has now been finished.',
      notSaid: ['has ~/.cc-switch/cc-switch.db open', 'not part of this undo', 'except for what is named below', '“p1”'],
    },
    {
      language: 'zh-CN',
      title: '已修复未完成的更改',
      finished: 'VarnelAI 在恢复备份时关闭。该恢复现已完成。',
      notSaid: ['正在使用 ~/.cc-switch/cc-switch.db', '不在这次撤销之内', '下列各项除外', '“p1”'],
    },
    {
      language: 'zh-TW',
      title: '已修復未完成的變更',
      finished: 'VarnelAI 在還原備份時關閉。該還原現已完成。',
      notSaid: ['正在使用 ~/.cc-switch/cc-switch.db', '不在這次撤銷之內', '下列各項除外', '「p1」'],
    },
  ] as const)('in $language says the undo was finished, as its record shows', async (said, context: TestContext) => {
    const { f, config, database, settings } = await killedUndoStartedAgain(context, true);
    // p1, its endpoint, its health row and both pointers are back.
    expect(sqlite(database, "select id, name from providers where id = 'p1'")).toBe('p1|TP Desktop');
    expect(sqlite(database, "select count(*) from provider_endpoints where provider_id = 'p1'")).toBe('1');
    expect(sqlite(database, "select count(*) from provider_health where provider_id = 'p1'")).toBe('1');
    expect(sqlite(database, "select value from settings where key = 'currentProviderClaudeDesktop'")).toBe('p1');
    expect(JSON.parse(readFileSync(settings, 'utf8')).currentProviderClaudeDesktop).toBe('p1');

    const { page, text } = await noticeIn(f, said.language);
    expect(text).toContain(said.title);
    expect(text).toContain(said.finished);
    for (const wrong of said.notSaid) expect(text).not.toContain(wrong);
    // Each file under "~", broken only after a slash.
    const files = page.getByTestId('client-recovery-files');
    for (const file of [config, database, settings]) expect(await files.innerText()).toContain(file.replace(f.home, '~'));
    await expectPathsWhole(page, '[data-testid="client-recovery-files"]');
    await shoot(page, `killed-undo-notice-${said.language}`);
    await page.context().close();
  });
});

describe('the notice of an undo killed before its database commit, the database held at the next start', () => {
  it.for([
    {
      language: 'en',
      inPart: 'The restore has now been finished, except for what is named below.',
      waits: /^cc-switch \(process \d+\) has ~\/\.cc-switch\/cc-switch\.db open, so the undo's change to it has not been put back yet\. Quit CC Switch, then undo again\.$/,
      pointer: 'currentProviderClaudeDesktop in ~/.cc-switch/settings.json has not been put back yet: the provider it names, “TP Desktop”, goes back with the database.',
    },
    {
      language: 'zh-CN',
      inPart: '该恢复现已完成，下列各项除外。',
      waits: /^cc-switch（进程 \d+）正在使用 ~\/\.cc-switch\/cc-switch\.db，撤销对它的改动尚未放回。请先退出 CC Switch，再重新撤销。$/,
      pointer: '~/.cc-switch/settings.json 的 currentProviderClaudeDesktop 尚未放回：它指向的服务商“TP Desktop”要随数据库一起放回。',
    },
    {
      language: 'zh-TW',
      inPart: '該還原現已完成，下列各項除外。',
      waits: /^cc-switch（處理程序 \d+）正在使用 ~\/\.cc-switch\/cc-switch\.db，撤銷對它的變更尚未放回。請先結束 CC Switch，再重新撤銷。$/,
      pointer: '~/.cc-switch/settings.json 的 currentProviderClaudeDesktop 尚未放回：它指向的服務商「TP Desktop」要隨資料庫一起放回。',
    },
  ] as const)('in $language names the database as waiting and the pointer with it', async (said, context: TestContext) => {
    const { f, config, database, settings } = await killedUndoStartedAgain(context, false);
    // Nothing of the database's part was written, nor the pointer to its provider.
    expect(sqlite(database, "select count(*) from providers where id = 'p1'")).toBe('0');
    expect(JSON.parse(readFileSync(settings, 'utf8'))).not.toHaveProperty('currentProviderClaudeDesktop');

    const { page, text } = await noticeIn(f, said.language);
    expect(text).toContain(said.inPart);
    const lines = text.split('\n').map((line) => line.trim());
    expect(lines.filter((line) => said.waits.test(line)), text).toHaveLength(1);
    expect(lines).toContain(said.pointer);
    // Only what was put back in whole is listed as put back.
    const files = await page.getByTestId('client-recovery-files').innerText();
    expect(files).toContain(config.replace(f.home, '~'));
    expect(files).not.toContain('cc-switch.db');
    expect(files).not.toContain('settings.json');
    await expectPathsWhole(page, '[data-testid="client-recovery-notice"]');
    await shoot(page, `killed-undo-database-waits-${said.language}`);
    await page.context().close();
  });
});
