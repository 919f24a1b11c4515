// What the page says when an undo or a clean-up did only part of its work, against the real program
// at the smallest window in each language: the undo of a clean-up of two CC Switch providers, after
// CC Switch made a new provider with the first one's id, says it restored the database in part and
// what it left out (never "nothing was restored"); the toast leaves the backup rows to be seen; a
// clean-up card names its files under "~", each on one line, and says what became of model_provider;
// a new scan never calls an unreadable settings.json checked. English text is drawn in a Latin face,
// Chinese text in a CJK one, and no line of a toast starts with a closing punctuation mark.

import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import type { DesktopFixture } from './support/desktopFixture';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { expectPathsWhole } from './support/pathBreaks';
import { openRoute, openSmallPage, signInProgram, type PageLanguage } from './support/journeyPage';
import { resultsFolder } from './support/paths';
import { sqlite, write } from './support/localFiles';

const session = journeyHooks();

/** CC Switch with two Claude Desktop providers of other relays, settings.json pointing at the first. */
function layOutCcSwitch(home: string, settingsText: string): string {
  const database = join(home, '.cc-switch', 'cc-switch.db');
  mkdirSync(dirname(database), { recursive: true });
  sqlite(
    database,
    'create table providers (id text, name text, app_type text);' +
      'create table settings (key text, value text);' +
      "insert into providers values ('p1', 'Relay One', 'claude-desktop'), ('p2', 'Relay Two', 'claude-desktop'), ('c1', 'Code', 'claude');" +
      "insert into settings values ('currentProviderClaudeDesktop', 'p1');",
  );
  write(join(home, '.cc-switch', 'settings.json'), settingsText);
  return database;
}

async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `${name}.png`) });
}

// Marks no line may start with: they close what stands before them.
const closing = '：，。；、）」”:;,.)';

/** The first character of each line the element's text is laid out in. */
function lineStarts(element: Locator): Promise<string[]> {
  return element.evaluate((node) => {
    const starts: string[] = [];
    let lastTop = Number.NEGATIVE_INFINITY;
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const data = text.textContent ?? '';
      // A path piece may start a line with its own "." (a hidden folder's name): that is no mark.
      const pieceStart = text.parentElement?.classList.contains('vp-path-part') ? 0 : -1;
      for (let index = 0; index < data.length; index += 1) {
        if (data[index].trim() === '' || index === pieceStart) continue;
        range.setStart(text, index);
        range.setEnd(text, index + 1);
        const box = range.getClientRects()[0];
        if (!box) continue;
        if (box.top > lastTop + 2) starts.push(data[index]);
        lastTop = Math.max(lastTop, box.top);
      }
    }
    return starts;
  });
}

/** How many lines each path inside the element takes. */

/** The font families Chromium drew the element's own text in. */
async function drawnFonts(page: Page, selector: string): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return fonts.map((font) => font.familyName);
}

const cjkFace = /CJK|Han Sans|YaHei|JhengHei|WenQuanYi/;

async function expectFacesOf(page: Page, selector: string, language: PageLanguage): Promise<void> {
  const faces = await drawnFonts(page, selector);
  expect(faces.length, selector).toBeGreaterThan(0);
  if (language === 'en') expect(faces.filter((face) => cjkFace.test(face)), `${selector} in English`).toEqual([]);
  else expect(faces.some((face) => cjkFace.test(face)), `${selector} in ${language}: ${faces.join(', ')}`).toBe(true);
}

const overlaps = (a: { x: number; y: number; width: number; height: number }, b: { x: number; y: number; width: number; height: number }) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe('the undo of a clean-up that CC Switch has since written over in part', () => {
  it.for([
    { language: 'en', inPart: 'Restored in part: ~/.cc-switch/cc-switch.db.', none: 'Nothing was restored', stop: '. ', sample: 'CC Switch’s provider “Relay One” was not put back.' },
    { language: 'zh-CN', inPart: '部分恢复：~/.cc-switch/cc-switch.db。', none: '未恢复任何文件', stop: '。', sample: '部分恢复：服务商“Relay One”未放回。' },
    { language: 'zh-TW', inPart: '部分還原：~/.cc-switch/cc-switch.db。', none: '未還原任何檔案', stop: '。', sample: '部分還原：服務商「Relay One」未放回。' },
  ] as const)('in $language says it restored in part and what it left out', async (said, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    await signInProgram(f);
    const database = layOutCcSwitch(f.home, '{"currentProviderClaudeDesktop":"p1"}');
    const cleaned = await f.invoke<{ backupId: string }>('purify_environment', { ids: ['cc-switch:provider:p1', 'cc-switch:provider:p2'] });
    expect(cleaned.backupId).toMatch(/^purify-/);
    expect(sqlite(database, 'select id from providers order by id')).toBe('c1');
    // CC Switch makes a new provider, under the id the first removed one had.
    sqlite(database, "insert into providers values ('p1', 'Relay Three', 'claude-desktop')");

    const { page } = await openSmallPage(session, f, said.language);
    const answers: Promise<{ files: string[]; partialFiles: string[]; warnings: string[] }>[] = [];
    page.on('response', (response) => {
      if (response.url().endsWith('/ipc/invoke/restore_config_backup')) answers.push(response.json());
    });
    await openRoute(page, 'backup');
    const row = page.locator(`[data-testid="backup-row"][data-backup-id="${cleaned.backupId}"]`);
    await row.waitFor({ timeout: 15_000 });
    await row.getByTestId('backup-restore').click();
    await page.getByTestId('backup-restore-dialog-confirm').click();
    const toast = page.locator('.vp-toast-warning');
    await toast.waitFor({ timeout: 15_000 });

    // The database was written: the second provider is back, the user's new one is kept as it is.
    expect(sqlite(database, 'select id, name from providers order by id, name')).toBe('c1|Code\np1|Relay Three\np2|Relay Two');
    const [answer] = await Promise.all(answers);
    expect(answer.files).toContain(database);
    expect(answer.partialFiles).toEqual(['~/.cc-switch/cc-switch.db']);
    expect(answer.warnings.length).toBeGreaterThan(0);

    const message = toast.locator('.vp-toast-message');
    const text = await message.innerText();
    expect(text.startsWith(said.inPart), text).toBe(true);
    expect(text).not.toContain(said.none);
    // What it left out follows as sentences, each with its stop.
    expect(text.slice(said.inPart.length).split(said.stop.trim()).filter((part) => part.trim() !== '').length).toBeGreaterThanOrEqual(answer.warnings.length);
    expect(text.endsWith(said.stop.trim())).toBe(true);
    expect(await page.locator('.vp-toast-success').count()).toBe(0);

    // Each path breaks only after a "/", and no line starts with a mark that closes the one before it.
    await expectPathsWhole(page, '.vp-toast-message');
    const starts = await lineStarts(message);
    expect(starts.filter((mark) => closing.includes(mark)), `lines start with ${starts.join(' ')}`).toEqual([]);

    // The rows stay readable: the page brings them clear of the toast, and no row's time or Restore
    // button lies under it.
    const rows = page.getByTestId('backup-row');
    await expect.poll(() => rows.count(), { timeout: 15_000 }).toBe(2);
    const covered = async (): Promise<string[]> => {
      const toasts = (await page.locator('.vp-toasts').boundingBox())!;
      const under: string[] = [];
      for (let index = 0; index < 2; index += 1) {
        for (const part of [rows.nth(index).locator('td').nth(3), rows.nth(index).getByTestId('backup-restore')]) {
          const box = (await part.boundingBox())!;
          if (overlaps(box, toasts)) under.push(`row ${index + 1}: ${JSON.stringify(box)} under ${JSON.stringify(toasts)}`);
        }
      }
      return under;
    };
    await expect.poll(covered, { timeout: 5_000 }).toEqual([]);
    await shoot(page, `partial-undo-toast-${said.language}`);
    // The toast's words are drawn in the page's face: a Latin one for English, never the CJK one.
    const widths = await message.evaluate((node, sample) => {
      const style = getComputedStyle(node);
      const context2d = document.createElement('canvas').getContext('2d')!;
      context2d.font = `${style.fontSize} ${style.fontFamily}`;
      const own = context2d.measureText(sample).width;
      context2d.font = `${style.fontSize} "Noto Sans CJK SC"`;
      return { own, cjk: context2d.measureText(sample).width };
    }, said.sample);
    if (said.language === 'en') expect(widths.own, 'English drawn as the CJK face draws it').not.toBeCloseTo(widths.cjk, 0);
    else expect(widths.own, 'Chinese not drawn in a CJK face').toBeCloseTo(widths.cjk, 0);
    await page.context().close();
  });
});

describe('the clean-up card after a clean-up that could not read settings.json', () => {
  // A NUL byte ends the text for a JSON parser: the file is left as it is, and is never called checked.
  const withNul = '{"currentProviderClaudeDesktop":"p1"}\u0000{"junk":';
  it.for([
    {
      language: 'en',
      codexLine: 'config.toml: model_provider removed, as it named a removed provider · ~/.codex/config.toml · Providers removed: “foreign”',
      notChecked: "Not checked: CC Switch's settings.json, which could not be read; see the scan warnings.",
      warning: "CC Switch's settings.json was not checked: ~/.cc-switch/settings.json could not be read.",
      clean: 'no third-party takeover configs found.',
      checkedAll: 'Checked Claude Desktop, Codex and CC Switch:',
      badge: 'Not all checked',
    },
    {
      language: 'zh-CN',
      codexLine: 'config.toml：已移除 model_provider（它指向被移除的服务商） · ~/.codex/config.toml · 已移除服务商：“foreign”',
      notChecked: '未能检查：CC Switch 的 settings.json，该文件无法读取；请查看扫描警告。',
      warning: '未检查 CC Switch 的 settings.json：无法读取 ~/.cc-switch/settings.json。',
      clean: '未发现第三方接管配置。',
      checkedAll: '已检查 Claude Desktop、Codex 和 CC Switch：',
      badge: '部分未检查',
    },
    {
      language: 'zh-TW',
      codexLine: 'config.toml：已移除 model_provider（它指向被移除的服務商） · ~/.codex/config.toml · 已移除服務商：「foreign」',
      notChecked: '未能檢查：CC Switch 的 settings.json，該檔案無法讀取；請查看掃描警告。',
      warning: '未檢查 CC Switch 的 settings.json：無法讀取 ~/.cc-switch/settings.json。',
      clean: '未發現第三方接管設定。',
      checkedAll: '已檢查 Claude Desktop、Codex 和 CC Switch：',
      badge: '部分未檢查',
    },
  ] as const)('in $language names files under ~ on one line each, says what became of model_provider, and never calls settings.json checked', async (said, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    await signInProgram(f);
    layOutCcSwitch(f.home, withNul);
    write(join(f.home, '.codex', 'config.toml'), 'model_provider = "foreign"\n\n[model_providers.foreign]\nbase_url = "https://takeover.example.com/v1"\n');
    const { page } = await openSmallPage(session, f, said.language);
    await openRoute(page, 'settings');

    // Before any clean-up the scan already says the file was not read.
    const warnings = page.getByTestId('purify-warning');
    await expect.poll(() => warnings.allInnerTexts(), { timeout: 15_000 }).toContainEqual(expect.stringContaining(said.warning));
    // Every finding names its file under "~".
    const findings = page.getByTestId('purify-finding');
    for (const finding of await findings.allInnerTexts()) expect(finding).not.toContain(f.home);

    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm').waitFor();
    await page.getByTestId('purify-confirm-confirm').click();
    const report = page.getByTestId('purify-report');
    await report.waitFor({ timeout: 15_000 });
    expect(await report.innerText()).not.toContain(f.home);
    const changed = page.getByTestId('purify-outcome-changed');
    expect(await changed.allInnerTexts()).toContain(said.codexLine);
    await expectPathsWhole(page, '[data-testid="purify-report"]');
    const note = page.getByTestId('purify-clean-note');
    await expect.poll(() => note.innerText(), { timeout: 15_000 }).toContain(said.clean);
    await expectFacesOf(page, '[data-testid="purify-summary"] span', said.language);
    await report.scrollIntoViewIfNeeded();
    await shoot(page, `purify-card-files-under-home-${said.language}`);

    // Scanned again, the same unreadable file is still named as not checked, never as a clean result.
    await page.getByTestId('purify-scan').click();
    await expect.poll(() => report.count(), { timeout: 15_000 }).toBe(0);
    await expect.poll(() => note.innerText(), { timeout: 15_000 }).toContain(said.notChecked);
    expect(await note.innerText()).not.toContain(said.checkedAll);
    expect(await page.getByTestId('purify-badge').innerText()).toBe(said.badge);
    expect(await warnings.allInnerTexts()).toContainEqual(expect.stringContaining(said.warning));
    await page.getByTestId('purify-panel').scrollIntoViewIfNeeded();
    await shoot(page, `purify-rescan-settings-not-checked-${said.language}`);
    await page.context().close();
  });
});

describe('the sign-in card', () => {
  it.for([
    { language: 'en', hint: 'Browser login is recommended: it supports password, GitHub and Google sign-in, and creating an account.' },
    { language: 'zh-CN', hint: '推荐使用浏览器登录，支持密码、GitHub、Google 和注册。' },
    { language: 'zh-TW', hint: '建議使用瀏覽器登入，支援密碼、GitHub、Google 和註冊。' },
  ] as const)('in $language says the same under its title as in the other languages', async ({ language, hint }, context: TestContext) => {
    const f: DesktopFixture = await startJourneyFixture(session, context);
    const browserContext = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
    await browserContext.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
    const page = await browserContext.newPage();
    await page.goto(f.program.url);
    const card = page.getByTestId('signin-view');
    await card.waitFor({ timeout: 15_000 });
    expect(await card.locator('.vp-signin > p.vp-muted').innerText()).toBe(hint);
    await expectFacesOf(page, '.vp-signin > p.vp-muted', language);
    await shoot(page, `signin-subtitle-${language}`);
    await browserContext.close();
  });
});
