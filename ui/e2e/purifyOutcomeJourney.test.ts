// What the purify card says when a cleanup did not simply succeed, in each language at the smallest
// window: one refused because a program holds CC Switch's database changes nothing and keeps no
// backup line; one that removed a provider but could not read CC Switch's settings.json is marked
// partial; and a scan that could read no place says so, with its advice on a TOML 1.1 form in the
// page's language. CC Switch is a process of that name in a PID namespace of the program's own.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it, type TestContext } from 'vitest';
import type { DesktopFixture } from './support/desktopFixture';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { expectPathsWhole } from './support/pathBreaks';
import { openRoute, openSmallPage, signInProgram } from './support/journeyPage';
import { resultsFolder } from './support/paths';
import { canUsePidNamespace, makeProcessStandIn, removeProcessStandIn, type ProcessStandIn } from './support/processStandIn';
import { cannotRunHere } from './support/skips';
import { write } from './support/localFiles';

const session = journeyHooks();
type Language = 'en' | 'zh-CN' | 'zh-TW';

let standIn: ProcessStandIn | null = null;
afterEach(() => {
  removeProcessStandIn(standIn);
  standIn = null;
});

/**
 * CC Switch's database with one Claude Desktop provider of another relay (two with `second`),
 * pointed at by settings.json; settings.json a folder when `settingsText` is null.
 */
function layOutCcSwitch(home: string, settingsText: string | null, second = false): string {
  const folder = join(home, '.cc-switch');
  mkdirSync(folder, { recursive: true });
  const database = join(folder, 'cc-switch.db');
  const made = spawnSync(
    'sqlite3',
    [
      database,
      'create table providers (id text, name text, app_type text);' +
        'create table settings (key text, value text);' +
        "insert into providers values ('p1', 'Relay One', 'claude-desktop'), ('c1', 'Code', 'claude');" +
        (second ? "insert into providers values ('p2', 'Relay Two', 'claude-desktop');" : '') +
        "insert into settings values ('currentProviderClaudeDesktop', 'p1');",
    ],
    { encoding: 'utf8', timeout: 10_000 },
  );
  if (made.status !== 0) throw new Error(`sqlite3 could not make ${database}: ${made.stderr}`);
  if (settingsText === null) mkdirSync(join(folder, 'settings.json'));
  else write(join(folder, 'settings.json'), settingsText);
  return database;
}

const providerRows = (database: string) =>
  spawnSync('sqlite3', ['-readonly', database, 'select id from providers order by id'], { encoding: 'utf8', timeout: 10_000 }).stdout.trim();

async function openSettings(f: DesktopFixture, language: Language): Promise<Page> {
  await signInProgram(f);
  const { page } = await openSmallPage(session, f, language);
  await openRoute(page, 'settings');
  return page;
}

/** Cleans every finding the card lists, and waits for its report. */
async function cleanAll(page: Page, beforeConfirming: () => Promise<void> = async () => {}): Promise<void> {
  await expect.poll(() => page.getByTestId('purify-finding').count(), { timeout: 15_000 }).toBeGreaterThan(0);
  await page.getByTestId('purify-clean').click();
  await page.getByTestId('purify-confirm').waitFor();
  await beforeConfirming();
  await page.getByTestId('purify-confirm-confirm').click();
  await page.getByTestId('purify-report').waitFor({ timeout: 15_000 });
}

async function shoot(page: Page, locatorTestId: string, name: string): Promise<void> {
  await page.getByTestId(locatorTestId).scrollIntoViewIfNeeded();
  // The toast fades in; the picture is taken once it is shown whole.
  await page.waitForTimeout(500);
  await page.screenshot({ path: join(resultsFolder, `${name}.png`) });
}

const toasts = (page: Page) => page.locator('.vp-toast').allInnerTexts();

describe('a cleanup refused while CC Switch holds its database open', () => {
  it.for([
    { language: 'en', nothing: 'Nothing was cleaned.', holder: (pid: string) => `cc-switch (process ${pid}) has ~/.cc-switch/cc-switch.db open` },
    { language: 'zh-CN', nothing: '未清理任何项目。', holder: (pid: string) => `cc-switch（进程 ${pid}）正在使用 ~/.cc-switch/cc-switch.db` },
    { language: 'zh-TW', nothing: '未清理任何項目。', holder: (pid: string) => `cc-switch（處理程序 ${pid}）正在使用 ~/.cc-switch/cc-switch.db` },
  ] as const)('in $language says nothing was cleaned, names the holder, and shows no backup', async ({ language, nothing, holder }, context: TestContext) => {
    if (!canUsePidNamespace()) cannotRunHere(context, 'CC Switch is stood in for in a PID namespace of the program, which needs root');
    standIn = makeProcessStandIn('cc-switch');
    const f = await startJourneyFixture(session, context, { innerWrapper: standIn.wrapper });
    const settingsText = '{"currentProviderClaudeDesktop":"p1"}';
    const database = layOutCcSwitch(f.home, settingsText);
    writeFileSync(standIn.flag, database);
    await expect.poll(() => existsSync(`${standIn!.flag}.started`), { timeout: 10_000 }).toBe(true);
    const pid = readFileSync(`${standIn.flag}.started`, 'utf8').trim();
    const page = await openSettings(f, language);

    await cleanAll(page);
    const report = page.getByTestId('purify-report');
    expect(await report.getAttribute('data-result')).toBe('refused');
    expect(await page.getByTestId('purify-summary').innerText()).toBe(nothing);
    const row = page.getByTestId('purify-outcome');
    expect(await row.getAttribute('data-mark')).toBe('failed');
    expect(await row.innerText()).toContain(holder(pid));
    // Said once in the card: the holder is named by its row alone.
    expect((await report.innerText()).split(holder(pid))).toHaveLength(2);
    expect(await page.getByTestId('purify-backup-id').count()).toBe(0);
    // Told in the card alone: no toast lies over the lines it speaks of.
    expect(await toasts(page)).toEqual([]);
    await shoot(page, 'purify-report', `purify-refused-cc-switch-held-${language}`);

    expect(providerRows(database)).toBe('c1\np1');
    expect(readFileSync(join(f.home, '.cc-switch', 'settings.json'), 'utf8')).toBe(settingsText);
    // What was refused is still there to clean.
    await expect.poll(() => page.getByTestId('purify-finding').count(), { timeout: 15_000 }).toBe(1);
    await page.context().close();
  });
});

describe('a cleanup that could not read CC Switch settings.json', () => {
  // A NUL byte ends the text for a JSON parser: the file is left as it is, and the page says why.
  const pointer = '{"currentProviderClaudeDesktop":"p1"}';
  const withNul = `${pointer}\u0000{"junk":`;
  const column = pointer.length + 1;
  it.for([
    {
      language: 'en',
      summary: 'Cleanup finished with problems. Review the results.',
      mark: 'Partly cleaned',
      providers: 'may still name the deleted providers “Relay One” and “Relay Two”: ',
      nul: `~/.cc-switch/settings.json holds a NUL byte (line 1, column ${column})`,
      note: "Checked Claude Desktop, Codex and CC Switch's database: no third-party takeover configs found. Not checked: CC Switch's settings.json, which could not be read; see the cleanup's result below.",
      badge: 'Not all checked',
      clean: 'Checked Claude Desktop, Codex and CC Switch: no third-party takeover configs found.',
      rescanned: "Checked Claude Desktop, Codex and CC Switch's database: no third-party takeover configs found. Not checked: CC Switch's settings.json, which could not be read; see the scan warnings.",
    },
    {
      language: 'zh-CN',
      summary: '净化已完成，但部分项目未能处理，请查看结果。',
      mark: '部分清理',
      providers: '可能仍指向已删除的服务商“Relay One”、“Relay Two”：',
      nul: `~/.cc-switch/settings.json 含有 NUL 字节（第 1 行，第 ${column} 列）`,
      note: '已检查 Claude Desktop、Codex 和 CC Switch 数据库：未发现第三方接管配置。未能检查：CC Switch 的 settings.json，该文件无法读取；请查看下方的净化结果。',
      badge: '部分未检查',
      clean: '已检查 Claude Desktop、Codex 和 CC Switch：未发现第三方接管配置。',
      rescanned: '已检查 Claude Desktop、Codex 和 CC Switch 数据库：未发现第三方接管配置。未能检查：CC Switch 的 settings.json，该文件无法读取；请查看扫描警告。',
    },
    {
      language: 'zh-TW',
      summary: '淨化已完成，但部分項目未能處理，請查看結果。',
      mark: '部分清理',
      providers: '可能仍指向已刪除的服務商「Relay One」、「Relay Two」：',
      nul: `~/.cc-switch/settings.json 含有 NUL 位元組（第 1 行，第 ${column} 欄）`,
      note: '已檢查 Claude Desktop、Codex 和 CC Switch 資料庫：未發現第三方接管設定。未能檢查：CC Switch 的 settings.json，該檔案無法讀取；請查看下方的淨化結果。',
      badge: '部分未檢查',
      clean: '已檢查 Claude Desktop、Codex 和 CC Switch：未發現第三方接管設定。',
      rescanned: '已檢查 Claude Desktop、Codex 和 CC Switch 資料庫：未發現第三方接管設定。未能檢查：CC Switch 的 settings.json，該檔案無法讀取；請查看掃描警告。',
    },
  ] as const)('in $language marks the CC Switch row partly cleaned in words, says once what was checked, and a new scan still does not call the file checked', async (said, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    const database = layOutCcSwitch(f.home, withNul, true);
    const page = await openSettings(f, said.language);

    await cleanAll(page, async () => {
      // The confirmation lays out its two items alike: badge, title and file each in the same place.
      const items = page.getByTestId('purify-confirm-item');
      expect(await items.count()).toBe(2);
      const places = await items.evaluateAll((nodes) =>
        nodes.map((node) => Array.from(node.children, (child) => Math.round(child.getBoundingClientRect().left - node.getBoundingClientRect().left))),
      );
      expect(places[0]).toEqual(places[1]);
      await page.screenshot({ path: join(resultsFolder, `purify-confirm-two-items-${said.language}.png`) });
    });
    expect(await page.getByTestId('purify-report').getAttribute('data-result')).toBe('partial');
    expect(await page.getByTestId('purify-summary').innerText()).toBe(said.summary);
    const row = page.getByTestId('purify-outcome');
    expect(await row.getAttribute('data-mark')).toBe('partial');
    // The mark is seen in words, in the warning colour, never as the success mark.
    const mark = row.getByTestId('purify-outcome-mark');
    expect(await mark.innerText()).toBe(said.mark);
    expect(await mark.isVisible()).toBe(true);
    expect(await mark.getAttribute('class')).toContain('vp-text-warning');
    expect(await row.locator('.vp-text-success').count()).toBe(0);
    const message = await row.getByTestId('purify-outcome-message').innerText();
    expect(message).toContain(said.providers);
    expect(message).toContain(said.nul);
    expect(message).not.toMatch(/not valid JSON|不是有效的 JSON/);
    // Something changed: the backup that holds it is named.
    expect(await page.getByTestId('purify-backup-id').innerText()).toMatch(/purify-\d{14}/);
    expect(await page.getByTestId('purify-summary').innerText()).toBe(said.summary);
    expect(await toasts(page)).toEqual([]);

    // The rescan after the cleanup finds nothing, and the card does not call settings.json checked.
    const note = page.getByTestId('purify-clean-note');
    await expect.poll(() => note.innerText(), { timeout: 15_000 }).toBe(said.note);
    expect(await page.getByTestId('purify-badge').innerText()).toBe(said.badge);
    expect(await page.getByTestId('purify-panel').innerText()).not.toContain(said.clean);
    await shoot(page, 'purify-report', `purify-partial-cc-switch-settings-${said.language}`);

    expect(providerRows(database)).toBe('c1');
    expect(readFileSync(join(f.home, '.cc-switch', 'settings.json'), 'utf8')).toBe(withNul);

    // A new scan is a new statement: the earlier outcome goes with it, and the file it still cannot
    // read (which may still name a removed provider) is not called checked.
    await page.getByTestId('purify-scan').click();
    await expect.poll(() => page.getByTestId('purify-report').count(), { timeout: 15_000 }).toBe(0);
    await expect.poll(() => note.innerText(), { timeout: 15_000 }).toBe(said.rescanned);
    expect(await page.getByTestId('purify-panel').innerText()).not.toContain(said.clean);
    await shoot(page, 'purify-panel', `purify-partial-then-rescan-${said.language}`);
    await page.context().close();
  });
});

describe('a cleanup refused because CC Switch settings.json is a folder', () => {
  it.for([
    {
      language: 'en',
      summary: 'Nothing was cleaned.',
      reason: 'Not cleaned: ~/.cc-switch/settings.json could not be backed up first (it is a folder, not a file)',
    },
    {
      language: 'zh-CN',
      summary: '未清理任何项目。',
      reason: '该项未清理：~/.cc-switch/settings.json 无法先备份（它是文件夹，不是文件）',
    },
    {
      language: 'zh-TW',
      summary: '未清理任何項目。',
      reason: '此項未清理：~/.cc-switch/settings.json 無法先備份（它是資料夾，不是檔案）',
    },
  ] as const)('in $language gives its reason in the card, the folder named once, each path broken only after a "/"', async ({ language, summary, reason }, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    const database = layOutCcSwitch(f.home, null);
    const page = await openSettings(f, language);

    await cleanAll(page);
    expect(await page.getByTestId('purify-report').getAttribute('data-result')).toBe('refused');
    expect(await page.getByTestId('purify-summary').innerText()).toBe(summary);
    for (const message of await page.getByTestId('purify-outcome-message').allInnerTexts()) expect(message).toBe(reason);
    expect(await toasts(page)).toEqual([]);
    await expectPathsWhole(page, '[data-testid="purify-report"]');
    await shoot(page, 'purify-report', `purify-refused-settings-folder-${language}`);
    expect(providerRows(database)).toBe('c1\np1');
    await page.context().close();
  });
});

describe('an undo of a cleanup from the backups page', () => {
  it.for([
    { language: 'en', backupLabel: /^Backup:\s*/, purpose: (when: string) => `Safety backup before undoing the cleanup of ${when}`, locale: 'en' },
    { language: 'zh-CN', backupLabel: /^备份编号：\s*/, purpose: (when: string) => `从 ${when} 的净化备份恢复前所做的安全备份`, locale: 'zh-CN' },
    { language: 'zh-TW', backupLabel: /^備份編號：\s*/, purpose: (when: string) => `從 ${when} 的淨化備份還原前所做的安全備份`, locale: 'zh-TW' },
  ] as const)('in $language names its safety backup by the cleanup it undid', async ({ language, backupLabel, purpose }, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    const codexConfig = join(f.home, '.codex', 'config.toml');
    const written = 'model_provider = "foreign"\n\n[model_providers.foreign]\nbase_url = "https://takeover.example.com/v1"\n';
    write(codexConfig, written);
    const page = await openSettings(f, language);
    await cleanAll(page);
    const backupId = (await page.getByTestId('purify-backup-id').innerText()).replace(backupLabel, '');
    expect(backupId).toMatch(/^purify-\d{14}$/);

    await openRoute(page, 'backup');
    const cleanupRow = page.locator(`[data-testid="backup-row"][data-backup-id="${backupId}"]`);
    await cleanupRow.waitFor({ timeout: 15_000 });
    // The cleanup's own backup says nothing more than its id.
    expect(await cleanupRow.getByTestId('backup-purpose').count()).toBe(0);
    await cleanupRow.getByTestId('backup-restore').click();
    await page.getByTestId('backup-restore-dialog-confirm').click();
    const safetyRow = page.locator('[data-testid="backup-row"][data-backup-id^="purify-"][data-backup-id$="-restore-safety"]');
    await expect.poll(() => safetyRow.count(), { timeout: 15_000 }).toBe(1);
    expect(readFileSync(codexConfig, 'utf8')).toBe(written);

    // Told apart from the cleanup's row by what the user sees, not by the part of the id "…" hides.
    const shownTime = await cleanupRow.locator('td').nth(3).innerText();
    const said = safetyRow.getByTestId('backup-purpose');
    expect(await said.innerText()).toBe(purpose(shownTime));
    expect(await said.isVisible()).toBe(true);
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(resultsFolder, `purify-undo-safety-backup-${language}.png`) });
    await page.context().close();
  });
});

describe('a scan that could read no place', () => {
  it.for([
    {
      language: 'en',
      note: 'Nothing could be checked: Claude Desktop, Codex and CC Switch were all skipped; see the scan warnings.',
      advice:
        'A trailing comma in an inline table (TOML 1.1) cannot be edited safely here: Codex reads it, but VarnelAI reads TOML 1.0 only. Remove the comma before the closing brace, then scan again.',
    },
    {
      language: 'zh-CN',
      note: '未能检查任何位置：Claude Desktop、Codex 和 CC Switch 均已跳过；请查看扫描警告。',
      advice: '内联表末尾的逗号（TOML 1.1 写法）：Codex 能读取，但 VarnelAI 只读取 TOML 1.0，无法在此安全修改。请删除右花括号前的逗号，然后重新扫描。',
    },
    {
      language: 'zh-TW',
      note: '未能檢查任何位置：Claude Desktop、Codex 和 CC Switch 均已略過；請查看掃描警告。',
      advice: '行內表格結尾的逗號（TOML 1.1 寫法）：Codex 能讀取，但 VarnelAI 只讀取 TOML 1.0，無法在此安全修改。請刪除右大括號前的逗號，然後重新掃描。',
    },
  ] as const)('in $language claims no check and gives the TOML advice in its own words', async ({ language, note, advice }, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    write(join(f.home, '.config', 'Claude-3p', 'configLibrary', '_meta.json'), '{"entries":[');
    write(join(f.home, '.codex', 'config.toml'), '[model_providers.x]\nbase_url = "https://x.test/v1"\nquery_params = { a = "1", }\n');
    write(join(f.home, '.cc-switch', 'cc-switch.db'), 'not a database at all, just text long enough to be read');
    const page = await openSettings(f, language);

    const cleanNote = page.getByTestId('purify-clean-note');
    await expect.poll(() => cleanNote.innerText(), { timeout: 15_000 }).toBe(note);
    expect(await page.getByTestId('purify-panel').innerText()).not.toMatch(/Checked|已检查|已檢查/);
    expect(await page.getByTestId('purify-warning').count()).toBe(3);
    expect(await page.getByTestId('purify-warning-detail').allInnerTexts()).toContain(advice);
    await shoot(page, 'purify-warnings', `purify-nothing-checked-${language}`);
    await page.context().close();
  });
});
