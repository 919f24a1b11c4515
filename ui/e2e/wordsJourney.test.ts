// The window's words where it composes them from what the program and the relay answer: a tool
// action by its own name, the program's own texts inside a message in the page's language, the
// kind of install, the redeemed amount, the cleanup's list, how a desktop client is removed, a
// version called a version, a connection test that counts, and one name for the program. The real
// page in Chromium at the window's smallest size, the real program, the scripted relay.
import { chmodSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { DesktopFixture } from './support/desktopFixture';
import { readScenario } from './support/fakeRelay';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { chooseCodexKeyAndModel, openRoute, openSmallPage, signInProgram } from './support/journeyPage';
import { resultsFolder } from './support/paths';
import { cannotRunHere, noPrivateHosts } from './support/skips';
import { write } from './support/localFiles';

const session = journeyHooks();

type Language = 'en' | 'zh-CN';

// What each language says; the other language's words must not show.
const words = {
  en: {
    installConfirm: 'Install ChatGPT Desktop?',
    // The install only opens the download page, and its button says so.
    installButton: 'Open download page',
    keysFailed: 'Could not sync the API key list: request failed with HTTP 502 Bad Gateway',
    version: 'Version 0.14.10',
    appImageHint: 'To uninstall, delete its AppImage file',
    installKind: 'Single program file',
    purifyBody: 'The following 1 third-party takeover config will be removed.',
    switchToDatabase: 'Switch to the local database',
    historyTitle: 'History settings',
    historySave: 'Save settings',
    redeemed: 'Credited $20.00 · Balance now $148.50',
    codexProvider: "Sets Codex's provider to Corvane with your API key (hidden) and turns WebSockets off",
    codexCatalog: /^Codex model catalog; models listed: \d+$/,
    metadataSource: 'Metadata source: Relay',
    testPassed: 'Test passed (gpt-5-codex)',
    backupOf: 'Backup of the ChatGPT Desktop configuration',
  },
  'zh-CN': {
    installConfirm: '确定要安装 ChatGPT Desktop 吗？',
    installButton: '打开下载页',
    keysFailed: '同步密钥列表失败：请求失败：HTTP 502 Bad Gateway',
    version: '版本 0.14.10',
    appImageHint: '卸载时删除它的 AppImage 文件即可',
    installKind: '单文件程序',
    purifyBody: '将清除以下 1 项第三方接管配置。',
    switchToDatabase: '切换到本地数据库',
    historyTitle: '历史设置',
    historySave: '保存设置',
    redeemed: '已到账 $20.00 · 当前余额 $148.50',
    codexProvider: '将 Codex 的服务商设为 Corvane，写入你的 API 密钥（已隐藏），并关闭 WebSocket',
    codexCatalog: /^Codex 模型目录，共列出 \d+ 个模型$/,
    metadataSource: '元数据来源：中转服务',
    testPassed: '测试通过（gpt-5-codex）',
    backupOf: 'ChatGPT Desktop 的配置备份',
  },
} as const;

// The ids, states and shorthands the program sends, which the window must never show as they are.
const rawWords = /「install」|"install"|\bbinary\b|Varnel AI|Varnel Corvane|client=|modelCatalog=|websockets=|deploymentMode=/;

/**
 * Claude Desktop as an AppImage in ~/Applications whose name carries its version, ChatGPT Desktop
 * not installed, a Codex home, and a file another tool left in Claude Desktop's library for the
 * cleanup to find.
 */
function layOutHome(f: DesktopFixture): void {
  const claude = join(f.home, 'Applications', 'Claude-0.14.10-x86_64.AppImage');
  write(claude, '#!/bin/sh\nexit 0\n');
  chmodSync(claude, 0o755);
  write(join(f.home, '.codex', 'config.toml'), 'model = "gpt-5"\n');
  write(join(f.home, '.config', 'Claude-3p', 'configLibrary', 'left.json'), '{}');
}

/** The standard relay, with Ada's Codex key listed without a name. */
function scenarioWithNamelessKey(): Record<string, unknown> {
  const scenario = readScenario('standard') as { users: Array<{ email: string; keys: Array<Record<string, unknown>> }> };
  const ada = scenario.users.find((user) => user.email === 'ada@example.test')!;
  ada.keys.find((key) => key.id === 102)!.name = '';
  return scenario;
}

async function openSignedIn(f: DesktopFixture, language: Language): Promise<Page> {
  await signInProgram(f);
  return (await openSmallPage(session, f, language)).page;
}

async function shoot(page: Page, name: string, language: Language): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `words-${name}-960x640-${language}.png`) });
}

async function expectNoRawWords(page: Page): Promise<void> {
  expect((await page.locator('body').innerText()).match(rawWords)).toBeNull();
}

describe.each(['en', 'zh-CN'] as const)('the window\'s words in %s', (language) => {
  const said = words[language];

  it('names actions, versions, install kinds and removals by their own words, and the failures of the relay in the page\'s language', async (context) => {
    const f = await startJourneyFixture(session, context, { scenario: scenarioWithNamelessKey() });
    if (!f) return;
    layOutHome(f);
    const page = await openSignedIn(f, language);
    expect(await page.locator('.vp-titlebar').innerText()).toContain('VarnelAI');

    // The toolbox: a version is a version, an AppImage is removed by deleting it, and a client
    // that is not installed has no removal to explain.
    await openRoute(page, 'toolbox');
    const version = page.getByTestId('toolbox-version-claude-desktop');
    await expect.poll(() => version.innerText(), { timeout: 15_000 }).toBe(said.version);
    expect(await page.getByTestId('toolbox-uninstall-hint-claude-desktop').innerText()).toBe(said.appImageHint);
    expect(await page.getByTestId('toolbox-uninstall-hint-codex-desktop').count()).toBe(0);
    await page.getByTestId('toolbox-install-codex-desktop').click();
    const confirm = page.getByTestId('toolbox-confirm');
    await confirm.waitFor({ timeout: 15_000 });
    expect(await confirm.locator('.vp-modal-head > span').innerText()).toBe(said.installConfirm);
    expect(await page.getByTestId('toolbox-confirm-confirm').innerText()).toBe(said.installButton);
    await shoot(page, 'install-confirm', language);
    await page.getByTestId('toolbox-confirm-cancel').click();

    // The clients page says the same of the removal.
    await openRoute(page, 'clients');
    await expect.poll(() => page.getByTestId('uninstall-hint-claude-desktop').innerText(), { timeout: 15_000 }).toBe(said.appImageHint);
    expect(await page.getByTestId('uninstall-hint-codex-desktop').count()).toBe(0);
    await expectNoRawWords(page);

    // The overview's key picker names a key the relay listed without a name by its masked text alone.
    await openRoute(page, 'overview');
    await page.getByTestId('overview-quick-claude-desktop').click();
    const picker = page.getByTestId('quick-config').getByTestId('quick-config-key');
    await expect.poll(() => picker.locator('option').count(), { timeout: 15_000 }).toBeGreaterThan(2);
    const labels = await picker.locator('option').allInnerTexts();
    expect(labels.filter((label) => /^\s*·|·\s*$/.test(label))).toEqual([]);
    expect(labels.some((label) => /^sk-\S+$/.test(label.trim()))).toBe(true);
    await page.keyboard.press('Escape');

    // The relay fails the key list: our own part of the message in the page's language.
    await f.relay.answer({ method: 'GET', path: '/api/v1/keys', status: 502, body: 'upstream down', times: 1 });
    await openRoute(page, 'keys');
    await expect.poll(() => page.getByTestId('keys-error').innerText(), { timeout: 15_000 }).toBe(said.keysFailed);
    await shoot(page, 'keys-failed', language);

    // A redeemed code: the amount credited, in dollars.
    await openRoute(page, 'recharge');
    await page.getByTestId('redeem-code').fill('CRV-20-CREDIT');
    await page.getByTestId('redeem-code').press('Enter');
    await expect.poll(() => page.getByTestId('redeem-result-details').innerText(), { timeout: 15_000 }).toBe(said.redeemed);
    await shoot(page, 'redeemed', language);
  });

  it('names the settings\' install kind, the cleanup\'s findings, the storage switch and the history settings', async (context) => {
    const f = await startJourneyFixture(session, context);
    if (!f) return;
    layOutHome(f);
    const page = await openSignedIn(f, language);

    await openRoute(page, 'settings');
    await expect.poll(() => page.getByTestId('about-target').innerText(), { timeout: 15_000 }).toBe(said.installKind);
    expect(await page.getByTestId('updates-card').locator('.vp-card-head .vp-badge').innerText()).toContain(`· ${said.installKind}`);
    await page.getByTestId('about-card').scrollIntoViewIfNeeded();
    await shoot(page, 'about', language);

    // The cleanup's confirmation lists what it will remove.
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(1);
    await page.getByTestId('purify-clean').click();
    const purify = page.getByTestId('purify-confirm');
    await purify.waitFor();
    expect(await purify.innerText()).toContain(said.purifyBody);
    const items = purify.getByTestId('purify-confirm-item');
    expect(await items.count()).toBe(1);
    expect(await items.first().innerText()).toContain('left.json');
    await shoot(page, 'purify-confirm', language);
    await page.getByTestId('purify-confirm-cancel').click();

    await page.getByTestId('secure-storage-database').click();
    expect(await page.getByTestId('secure-storage-confirm-confirm').innerText()).toBe(said.switchToDatabase);
    await shoot(page, 'storage-confirm', language);
    await page.getByTestId('secure-storage-confirm-cancel').click();

    // The history settings card is named for what it holds, not for its button.
    await openRoute(page, 'codex');
    const settingsCard = page.locator('.vp-card').filter({ has: page.getByRole('button', { name: said.historySave }) });
    await expect.poll(async () => (await settingsCard.locator('.vp-card-title').innerText()).trim(), { timeout: 15_000 }).toBe(said.historyTitle);
    await settingsCard.scrollIntoViewIfNeeded();
    await shoot(page, 'history-settings', language);
    await expectNoRawWords(page);
  });

  it('says what the configuration preview writes, counts a passed connection test on the card, and names a backup by its client', async (context) => {
    const f = await startJourneyFixture(session, context);
    if (!f) return;
    // The agent directories and the connection test go to the model gateway, which the program reaches only over trusted TLS.
    if (!f.tls) return cannotRunHere(context, noPrivateHosts);
    layOutHome(f);
    const page = await openSignedIn(f, language);

    const dialog = await chooseCodexKeyAndModel(page);
    await expect.poll(() => dialog.getByTestId('model-panel-codex-desktop').innerText(), { timeout: 15_000 }).toContain(said.metadataSource);

    await dialog.getByTestId('connection-test-button').click();
    await page.getByTestId('connection-test-dialog-confirm').click();
    await dialog.getByTestId('connection-test-result').waitFor({ timeout: 20_000 });

    await dialog.getByTestId('make-preview').click();
    const configFile = dialog.getByTestId('preview-file').filter({ hasText: 'config.toml' });
    await configFile.waitFor({ timeout: 15_000 });
    expect(await configFile.locator('.vp-preview-notes li').allInnerTexts()).toContain(said.codexProvider);
    const catalogFile = dialog.getByTestId('preview-file').filter({ hasText: 'model-catalog.json' });
    const catalogNotes = await catalogFile.locator('.vp-preview-notes li').allInnerTexts();
    expect(catalogNotes.some((note) => said.codexCatalog.test(note))).toBe(true);
    await configFile.scrollIntoViewIfNeeded();
    await shoot(page, 'preview', language);
    await expectNoRawWords(page);

    await dialog.getByTestId('apply-preview').click();
    await dialog.waitFor({ state: 'detached', timeout: 15_000 });
    const status = page.getByTestId('connection-status-codex-desktop');
    await expect.poll(() => status.innerText(), { timeout: 15_000 }).toBe(said.testPassed);
    await page.getByTestId('client-card-codex-desktop').scrollIntoViewIfNeeded();
    await shoot(page, 'tested-card', language);

    await openRoute(page, 'backup');
    const row = page.getByTestId('backup-row').filter({ hasText: 'pre-apply' });
    await expect.poll(() => row.count(), { timeout: 15_000 }).toBe(1);
    await row.getByTestId('backup-restore').click();
    const restore = page.getByTestId('backup-restore-dialog');
    await restore.waitFor();
    expect(await restore.innerText()).toContain(said.backupOf);
    await shoot(page, 'restore-dialog', language);
    await page.getByTestId('backup-restore-dialog-cancel').click();
  });
});
