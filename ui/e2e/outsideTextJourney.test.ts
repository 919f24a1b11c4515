// Words from outside the page, as the window shows them: the purify scan's warnings each on a line
// of their own in the page's language (the reader's words apart), a CC Switch settings.json that does
// not parse told beside the providers that went, a client's very long error line wrapped inside its
// alert, and a desktop client's install that only opened its download page. The real page in
// Chromium at the window's smallest size, the real program, the scripted relay, in each language.
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { DesktopFixture } from './support/desktopFixture';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openRoute, openSmallPage, signInProgram, type PageLanguage } from './support/journeyPage';
import { resultsFolder } from './support/paths';
import { write } from './support/localFiles';

const session = journeyHooks();

const meta = '~/.config/Claude-3p/configLibrary/_meta.json';
// The program's advice on a TOML 1.1 form, worded by the page in its own language.
const tomlForm: Record<PageLanguage, string> = {
  en: 'A trailing comma in an inline table (TOML 1.1) cannot be edited safely here: Codex reads it, but VarnelAI reads TOML 1.0 only. Remove the comma before the closing brace, then scan again.',
  'zh-CN': '内联表末尾的逗号（TOML 1.1 写法）：Codex 能读取，但 VarnelAI 只读取 TOML 1.0，无法在此安全修改。请删除右花括号前的逗号，然后重新扫描。',
  'zh-TW': '行內表格結尾的逗號（TOML 1.1 寫法）：Codex 能讀取，但 VarnelAI 只讀取 TOML 1.0，無法在此安全修改。請刪除右大括號前的逗號，然後重新掃描。',
};

const words = {
  en: {
    badge: '3 scan warnings',
    warnings: [
      `${meta}: appliedId names an entry that does not exist (gone).`,
      'Codex was skipped: ~/.codex/config.toml could not be parsed (line 3).',
      'CC Switch was skipped: ~/.cc-switch/cc-switch.db could not be read.',
    ],
    deleted: 'cc-switch.db: deleted 1 Claude Desktop provider entry',
    unreadable:
      'CC Switch settings.json could not be read, so its currentProviderClaudeDesktop may still name the deleted provider “Relay One”: ~/.cc-switch/settings.json is not valid JSON (line 1, column 67)',
    opened: 'Download page opened',
  },
  'zh-CN': {
    badge: '3 条扫描警告',
    warnings: [
      `${meta}：appliedId 指向不存在的条目（gone）。`,
      '已跳过 Codex：~/.codex/config.toml 第 3 行无法解析。',
      '已跳过 CC Switch：无法读取 ~/.cc-switch/cc-switch.db。',
    ],
    deleted: 'cc-switch.db：删除 1 条 Claude Desktop 服务商记录',
    unreadable:
      'CC Switch 的 settings.json 无法读取，其中的 currentProviderClaudeDesktop 可能仍指向已删除的服务商“Relay One”：~/.cc-switch/settings.json 不是有效的 JSON（第 1 行，第 67 列）',
    opened: '已打开下载页',
  },
  'zh-TW': {
    badge: '3 則掃描警告',
    warnings: [
      `${meta}：appliedId 指向不存在的項目（gone）。`,
      '已略過 Codex：~/.codex/config.toml 第 3 行無法解析。',
      '已略過 CC Switch：無法讀取 ~/.cc-switch/cc-switch.db。',
    ],
    deleted: 'cc-switch.db：刪除 1 筆 Claude Desktop 服務商記錄',
    unreadable:
      'CC Switch 的 settings.json 無法讀取，其中的 currentProviderClaudeDesktop 可能仍指向已刪除的服務商「Relay One」：~/.cc-switch/settings.json 不是有效的 JSON（第 1 行，第 67 欄）',
    opened: '已開啟下載頁',
  },
} as const;

async function shoot(page: Page, name: string, language: PageLanguage): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `outside-text-${name}-960x640-${language}.png`) });
}

/** Whether the element's box lies inside the window's width and nothing in it runs past its own edge. */
async function staysInside(element: Locator): Promise<boolean> {
  return element.evaluate((node) => {
    const box = node.getBoundingClientRect();
    return box.right <= window.innerWidth && node.scrollWidth <= node.clientWidth + 1;
  });
}

/** CC Switch with two Claude Desktop providers, the first one current. */
function layOutCcSwitch(f: DesktopFixture): string {
  const folder = join(f.home, '.cc-switch');
  mkdirSync(folder, { recursive: true });
  const made = spawnSync(
    'sqlite3',
    [
      join(folder, 'cc-switch.db'),
      'create table providers (id text, name text, app_type text);' +
        'create table provider_endpoints (provider_id text, app_type text);' +
        'create table provider_health (provider_id text, app_type text, healthy integer);' +
        'create table settings (key text, value text);' +
        "insert into providers values ('p1', 'Relay One', 'claude-desktop'), ('p2', 'Relay Two', 'claude-desktop');" +
        "insert into settings values ('currentProviderClaudeDesktop', 'p1');",
    ],
    { encoding: 'utf8', timeout: 10_000 },
  );
  if (made.status !== 0) throw new Error(`sqlite3 could not make CC Switch's database: ${made.stderr}`);
  return folder;
}

/** ChatGPT Desktop as an AppImage in ~/Applications, playing the program `body`. */
function placeChatGpt(f: DesktopFixture, body: string): void {
  const program = join(f.home, 'Applications', 'ChatGPT.AppImage');
  write(program, `#!/bin/sh\n${body}`);
  chmodSync(program, 0o755);
}

describe.each(['en', 'zh-CN', 'zh-TW'] as const)('words from outside, in %s', (language) => {
  const said = words[language];

  it('the purify card puts each scan warning on a line of its own naming its file, under a short badge', async (context) => {
    const f = await startJourneyFixture(session, context);
    if (!f) return;
    write(join(f.home, '.config', 'Claude-3p', 'configLibrary', '_meta.json'), '{"appliedId":"gone","entries":[]}');
    write(join(f.home, '.codex', 'config.toml'), '[model_providers.x]\nbase_url = "https://x.test/v1"\nquery = { a = "1", }\n');
    write(join(f.home, '.cc-switch', 'cc-switch.db'), 'not a database at all, just text long enough to be read');
    await signInProgram(f);
    const { page } = await openSmallPage(session, f, language);
    await openRoute(page, 'settings');
    const warnings = page.getByTestId('purify-warning');
    await expect.poll(() => warnings.count(), { timeout: 15_000 }).toBe(3);

    const lines = await warnings.evaluateAll((items) => items.map((item) => item.firstElementChild?.textContent ?? ''));
    expect(lines).toEqual(said.warnings);
    expect(await page.getByTestId('purify-warning-detail').first().innerText()).toBe(tomlForm[language]);
    // One below the other, the heading above them all.
    const tops = await page
      .getByTestId('purify-warnings')
      .evaluate((node) => [node.querySelector('strong'), ...Array.from(node.querySelectorAll('[data-testid="purify-warning"]'))].map((item) => item?.getBoundingClientRect().top ?? 0));
    for (let i = 1; i < tops.length; i += 1) expect(tops[i]).toBeGreaterThan(tops[i - 1]);
    const badge = page.getByTestId('purify-badge');
    expect(await badge.innerText()).toBe(said.badge);
    expect(await staysInside(badge)).toBe(true);
    expect(await staysInside(page.getByTestId('purify-warnings'))).toBe(true);
    if (language !== 'en') expect(lines.join('\n')).not.toMatch(/could not|was skipped|names an entry/);
    await page.getByTestId('purify-panel').scrollIntoViewIfNeeded();
    await page.getByTestId('purify-warnings').scrollIntoViewIfNeeded();
    await shoot(page, 'purify-warnings', language);
    await page.context().close();
  });

  it('a CC Switch settings.json that does not parse is told beside the provider that went', async (context) => {
    const f = await startJourneyFixture(session, context);
    if (!f) return;
    const folder = layOutCcSwitch(f);
    const broken = '{"currentProviderClaudeDesktop":"p1","visibleApps":{"claude":true,},}';
    write(join(folder, 'settings.json'), broken);
    await signInProgram(f);
    const { page } = await openSmallPage(session, f, language);
    await openRoute(page, 'settings');
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(2);
    await page.getByTestId('purify-select-cc-switch:provider:p2').click();
    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm-confirm').click();
    const report = page.getByTestId('purify-report');
    await report.waitFor({ timeout: 15_000 });
    const shown = await report.innerText();
    expect(shown).toContain(said.deleted);
    expect(shown).toContain(said.unreadable);
    expect(readFileSync(join(folder, 'settings.json'), 'utf8')).toBe(broken);
    expect(await staysInside(report)).toBe(true);
    await report.scrollIntoViewIfNeeded();
    await shoot(page, 'cc-switch-settings-unreadable', language);
    await page.context().close();
  });

  it('a client\'s 1,000-character error line wraps inside its alert; an install that opened a page says so', async (context) => {
    const f = await startJourneyFixture(session, context);
    if (!f) return;
    const long = `fatal:${'/very/long/path/segment'.repeat(45)}`.slice(0, 1000);
    placeChatGpt(f, `echo '${long}' >&2\nexit 3\n`);
    await signInProgram(f);
    const { page } = await openSmallPage(session, f, language);
    await openRoute(page, 'toolbox');
    await page.getByTestId('toolbox-launch-codex-desktop').waitFor({ timeout: 15_000 });
    await page.getByTestId('toolbox-launch-codex-desktop').click();
    await expect.poll(() => page.getByTestId('toolbox-directory').inputValue(), { timeout: 15_000 }).not.toBe('');
    await page.getByTestId('toolbox-launch-confirm').click();
    const alert = page.getByTestId('toolbox-view').locator('.vp-alert-danger');
    await alert.waitFor({ timeout: 15_000 });
    expect(await alert.innerText()).toContain('fatal:/very/long/path/segment');
    expect(await staysInside(alert)).toBe(true);
    await alert.scrollIntoViewIfNeeded();
    await shoot(page, 'launch-error', language);

    await page.getByTestId('toolbox-install-claude-desktop').click();
    await page.getByTestId('toolbox-confirm-confirm').click();
    const badge = page.getByTestId('toolbox-result-badge');
    await badge.waitFor({ timeout: 15_000 });
    expect(await badge.innerText()).toBe(said.opened);
    expect(await badge.getAttribute('class')).not.toContain('vp-badge-success');
    await page.getByTestId('toolbox-result').scrollIntoViewIfNeeded();
    await shoot(page, 'install-result', language);
    await page.context().close();
  });
});
