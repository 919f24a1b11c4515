// Outcomes where the program did nothing, told in each language at the smallest window: a Codex
// reset in a home without Codex files changes nothing and makes no backup, and a cleanup's backup
// restored while CC Switch holds its database open puts nothing back. CC Switch is a process of that
// name in a PID namespace of the program's own, so no other program on the machine is taken for it.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it, type TestContext } from 'vitest';
import type { DesktopFixture } from './support/desktopFixture';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openSmallPage, signInProgram } from './support/journeyPage';
import { resultsFolder } from './support/paths';
import { cannotRunHere } from './support/skips';
import { canUsePidNamespace, makeProcessStandIn, removeProcessStandIn, type ProcessStandIn } from './support/processStandIn';
import { write } from './support/localFiles';

const session = journeyHooks();
type Language = 'en' | 'zh-CN' | 'zh-TW';

const backupsFolder = (f: DesktopFixture) => join(f.home, '.config', 'cloud.tessaro.varnelai', 'backups');
const backupIds = (f: DesktopFixture): string[] => {
  try {
    return readdirSync(backupsFolder(f)).filter((name) => !name.endsWith('.json')).sort();
  } catch {
    return [];
  }
};

async function openPage(f: DesktopFixture, language: Language): Promise<Page> {
  await signInProgram(f);
  return (await openSmallPage(session, f, language)).page;
}

const toasts = async (page: Page, kind: string) => (await page.locator(`.vp-toast.vp-toast-${kind}`).allInnerTexts()).map((text) => text.trim());

describe('a Codex reset with nothing to reset', () => {
  it.for([
    {
      language: 'en',
      said: 'Nothing to reset: Codex holds no VarnelAI configuration or route variables, so nothing was changed and no backup was made.',
      undo: 'Undo reset',
    },
    { language: 'zh-CN', said: '无需重置：Codex 中没有 VarnelAI 写入的配置或路由变量，未做任何修改，也未创建备份。', undo: '撤销重置' },
    { language: 'zh-TW', said: '無需重設：Codex 中沒有 VarnelAI 寫入的設定或路由變數，未做任何變更，也未建立備份。', undo: '撤銷重設' },
  ] as const)('in $language says so, offers no undo and leaves no backup', async ({ language, said, undo }, context) => {
    const f = await startJourneyFixture(session, context);
    expect(existsSync(join(f.home, '.codex'))).toBe(false);
    const before = backupIds(f);
    const page = await openPage(f, language);

    await page.locator('.vp-nav [data-route="clients"]').click();
    await page.getByTestId('reset-codex-desktop').click();
    await page.getByTestId('codex-reset-confirm-confirm').click();
    const result = page.getByTestId('codex-reset-result');
    await result.waitFor({ timeout: 15_000 });
    expect(await result.getByTestId('codex-reset-nothing').innerText()).toBe(said);
    await expect.poll(() => toasts(page, 'info'), { timeout: 15_000 }).toContain(said);
    expect(await toasts(page, 'success')).toEqual([]);
    expect(await result.getByRole('button', { name: undo }).count()).toBe(0);
    await page.screenshot({ path: join(resultsFolder, `codex-reset-nothing-${language}.png`) });

    expect(backupIds(f)).toEqual(before);
    expect(existsSync(join(f.home, '.codex'))).toBe(false);
    await page.keyboard.press('Escape');
    await page.locator('.vp-nav [data-route="backup"]').click();
    await page.getByTestId('backups-table').or(page.getByTestId('backups-empty')).first().waitFor({ timeout: 15_000 });
    expect(await page.locator('[data-testid="backup-row"][data-backup-id*="pre-reset"]').count()).toBe(0);
    if (before.length === 0) expect(await page.getByTestId('backups-empty').count()).toBe(1);
    await page.screenshot({ path: join(resultsFolder, `codex-reset-nothing-backups-${language}.png`) });
    await page.context().close();
  });
});

let standIn: ProcessStandIn | null = null;
afterEach(() => {
  removeProcessStandIn(standIn);
  standIn = null;
});

/** CC Switch's database with a Claude Desktop provider of another relay, as the cleanup finds it. */
function layOutCcSwitch(home: string): string {
  const folder = join(home, '.cc-switch');
  mkdirSync(folder, { recursive: true });
  const database = join(folder, 'cc-switch.db');
  const made = spawnSync(
    'sqlite3',
    [
      database,
      'create table providers (id text, name text, app_type text);' +
        'create table provider_endpoints (provider_id text, app_type text);' +
        'create table settings (key text, value text);' +
        "insert into providers values ('p1', 'Relay One', 'claude-desktop'), ('c1', 'Code', 'claude');" +
        "insert into provider_endpoints values ('p1', 'claude-desktop'), ('c1', 'claude');" +
        "insert into settings values ('currentProviderClaudeDesktop', 'p1'), ('other', 'x');",
    ],
    { encoding: 'utf8', timeout: 10_000 },
  );
  if (made.status !== 0) throw new Error(`sqlite3 could not make ${database}: ${made.stderr}`);
  write(join(folder, 'settings.json'), JSON.stringify({ currentProviderClaudeDesktop: 'p1', visibleApps: { claude: true, 'claude-desktop': true } }));
  return database;
}

const providerRows = (database: string) =>
  spawnSync('sqlite3', ['-readonly', database, 'select id from providers order by id'], { encoding: 'utf8', timeout: 10_000 }).stdout.trim();

describe('a cleanup restored while CC Switch holds its database open', () => {
  const shownDatabase = '~/.cc-switch/cc-switch.db';
  it.for([
    { language: 'en', said: (pid: string) => `cc-switch (process ${pid}) has ${shownDatabase} open, so nothing was restored. Quit CC Switch and try again.` },
    { language: 'zh-CN', said: (pid: string) => `cc-switch（进程 ${pid}）正在使用 ${shownDatabase}，未恢复任何文件。请先退出 CC Switch 再重试。` },
    { language: 'zh-TW', said: (pid: string) => `cc-switch（處理程序 ${pid}）正在使用 ${shownDatabase}，未還原任何檔案。請先結束 CC Switch 再重試。` },
  ] as const)('in $language names CC Switch, its id and its database, and says that nothing was restored', async ({ language, said }, context: TestContext) => {
    if (!canUsePidNamespace()) cannotRunHere(context, 'CC Switch is stood in for in a PID namespace of the program, which needs root');
    standIn = makeProcessStandIn('cc-switch');
    const f = await startJourneyFixture(session, context, { innerWrapper: standIn.wrapper });
    const library = join(f.home, '.config', 'Claude-3p', 'configLibrary');
    write(join(library, '_meta.json'), JSON.stringify({ appliedId: 'tk', entries: [{ id: 'tk', name: 'Takeover' }] }));
    write(join(library, 'tk.json'), '{"takeover":true}');
    const database = layOutCcSwitch(f.home);
    const page = await openPage(f, language);

    // The cleanup, with CC Switch not running: its backup holds CC Switch's database.
    await page.locator('.vp-nav [data-route="settings"]').click();
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBeGreaterThan(1);
    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm-confirm').click();
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(0);
    const purifyId = backupIds(f).find((id) => id.startsWith('purify-'));
    expect(purifyId).toBeDefined();
    const manifest = JSON.parse(readFileSync(join(backupsFolder(f), purifyId!, 'manifest.json'), 'utf8'));
    const targets: string[] = manifest.files.map((file: { target: string }) => file.target);
    expect(targets).toContain(database);
    expect(new Set(targets).size, 'each file once').toBe(targets.length);
    expect(existsSync(join(library, 'tk.json'))).toBe(false);
    const purifiedRows = providerRows(database);
    expect(purifiedRows).not.toContain('p1');

    // CC Switch starts with its database open; the restore is refused whole.
    writeFileSync(standIn.flag, database);
    await expect.poll(() => existsSync(`${standIn!.flag}.started`), { timeout: 10_000 }).toBe(true);
    const pid = readFileSync(`${standIn.flag}.started`, 'utf8').trim();
    const before = backupIds(f);
    await page.locator('.vp-nav [data-route="backup"]').click();
    const row = page.locator(`[data-testid="backup-row"][data-backup-id="${purifyId}"]`);
    await row.waitFor({ timeout: 15_000 });
    await row.getByTestId('backup-restore').click();
    await page.getByTestId('backup-restore-dialog-confirm').click();
    await expect.poll(() => page.locator('.vp-toast').allInnerTexts(), { timeout: 15_000 }).toEqual(
      expect.arrayContaining([expect.stringContaining(said(pid))]),
    );
    // The toast fades in; the picture is taken once it is shown whole.
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(resultsFolder, `purify-restore-cc-switch-running-${language}.png`) });

    expect(existsSync(join(library, 'tk.json'))).toBe(false);
    expect(providerRows(database)).toBe(purifiedRows);
    expect(backupIds(f)).toEqual(before);
    await page.context().close();
  });
});
