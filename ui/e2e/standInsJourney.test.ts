// What the window says where it used to say something that was not so: a redeem that gave no credit,
// a key the relay keeps without a name, a client not yet installed, and the words of the keys, the
// toolbox, the cleanup, the second factor, the Codex history and the connection test. The real page
// in Chromium at the window's smallest size, the real program and the scripted relay, in each language.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { DesktopFixture } from './support/desktopFixture';
import { readScenario } from './support/fakeRelay';
import { journeyHooks, startGatewayJourneyFixture, startJourneyFixture } from './support/journeyHooks';
import { chooseCodexKeyAndModel, openRoute, openSmallPage, signInProgram } from './support/journeyPage';
import { resultsFolder } from './support/paths';

const session = journeyHooks();

type Language = 'en' | 'zh-CN' | 'zh-TW';

const words = {
  en: {
    concurrencyLine: 'Concurrency: 2 · Concurrency now 5',
    subscriptionLine: 'Subscription: 30 days',
    unnamed: 'Unnamed key',
    deleteTitle: 'Delete API key',
    deletePrompt: (masked: string) => `Delete ‘${masked}’?`,
    deleted: 'API key deleted.',
    updated: 'API key updated.',
    editTitle: (masked: string) => `Edit API key · ${masked}`,
    notInstalled: 'ChatGPT Desktop is not installed yet.',
    addressInUse: 'Address in use',
    purifyNote: 'can be restored from Backups.',
    expiry: 'Corvane keeps a new key for whole days',
    totpHint: 'Enter the six-digit code from your authenticator app.',
    notTotpHint: 'Leave blank unless',
    protocol: 'Connected · OpenAI Responses · HTTP 200',
  },
  'zh-CN': {
    concurrencyLine: '并发数：2 · 当前并发数 5',
    subscriptionLine: '订阅：30 天',
    unnamed: '未命名密钥',
    deleteTitle: '删除 API 密钥',
    deletePrompt: (masked: string) => `确定删除“${masked}”吗？`,
    deleted: 'API 密钥已删除。',
    updated: 'API 密钥已更新。',
    editTitle: (masked: string) => `编辑 API 密钥 · ${masked}`,
    notInstalled: 'ChatGPT Desktop 尚未安装。',
    addressInUse: '当前请求地址',
    purifyNote: '可在“备份”中恢复。',
    expiry: 'Corvane 按创建时刻起的整天数保留新密钥',
    totpHint: '请输入验证器应用中的六位验证码。',
    notTotpHint: '只有账户启用了两步验证时',
    protocol: '连接成功 · OpenAI Responses · HTTP 200',
  },
  'zh-TW': {
    concurrencyLine: '並行數：2 · 目前並行數 5',
    subscriptionLine: '訂閱：30 天',
    unnamed: '未命名金鑰',
    deleteTitle: '刪除 API 金鑰',
    deletePrompt: (masked: string) => `確定刪除「${masked}」嗎？`,
    deleted: 'API 金鑰已刪除。',
    updated: 'API 金鑰已更新。',
    editTitle: (masked: string) => `編輯 API 金鑰 · ${masked}`,
    notInstalled: 'ChatGPT Desktop 尚未安裝。',
    addressInUse: '目前請求位址',
    purifyNote: '可在「備份」中還原。',
    expiry: 'Corvane 按建立時刻起的整天數保留新金鑰',
    totpHint: '請輸入驗證器應用程式中的六位數驗證碼。',
    notTotpHint: '只有帳戶啟用兩步驟驗證時',
    protocol: '連線成功 · OpenAI Responses · HTTP 200',
  },
} as const;

// Words each language must not show: the fallback that claimed a balance, another name for an API
// key, the old names of the toolbox's address and of the backups page, and the protocol's id.
const wrongWords: Record<Language, RegExp> = {
  en: /the balance is updated|API Key|Authorization URL|Config Backups|anthropic_messages|openai_responses/,
  'zh-CN': /余额已更新|API Key|(?<![A-Za-z])Key(?![A-Za-z])|授权地址|anthropic_messages|openai_responses/,
  'zh-TW': /餘額已更新|API Key|(?<![A-Za-z])Key(?![A-Za-z])|授權網址|歷史工作階段|anthropic_messages|openai_responses/,
};

/** The standard relay with Ada's Codex key (102) listed without a name. */
function scenarioWithNamelessKey(): Record<string, unknown> {
  const scenario = readScenario('standard') as { users: Array<{ email: string; keys: Array<Record<string, unknown>> }> };
  scenario.users.find((user) => user.email === 'ada@example.test')!.keys.find((key) => key.id === 102)!.name = '';
  return scenario;
}

async function openPage(f: DesktopFixture, language: Language): Promise<Page> {
  const context = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
  const page = await context.newPage();
  await page.goto(f.program.url);
  return page;
}

async function openSignedIn(f: DesktopFixture, language: Language): Promise<Page> {
  await signInProgram(f);
  return (await openSmallPage(session, f, language)).page;
}

const toasts = (page: Page) => page.locator('.vp-toast').allInnerTexts();

async function shoot(page: Page, name: string, language: Language): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `standins-${name}-960x640-${language}.png`) });
}

async function expectNoWrongWords(page: Page, language: Language): Promise<void> {
  expect((await page.locator('body').innerText()).match(wrongWords[language])).toBeNull();
}

async function redeem(page: Page, code: string): Promise<void> {
  await page.getByTestId('redeem-code').fill(code);
  await page.getByTestId('redeem-code').press('Enter');
}

describe.each(['en', 'zh-CN', 'zh-TW'] as const)('what the window says in %s', (language) => {
  const said = words[language];

  it('toasts what a code gave, shows a key without a name by a stand-in and saves it nameless, and offers quick configure before an install', async (context) => {
    const f = await startJourneyFixture(session, context, { scenario: scenarioWithNamelessKey() });
    if (!f) return;
    const page = await openSignedIn(f, language);

    // A concurrency code, answered as the relay answers one: no balance, no message of its own.
    await f.relay.answer({
      method: 'POST',
      path: '/api/v1/redeem',
      status: 200,
      body: { code: 0, message: 'success', data: { message: '', type: 'concurrency', value: 2, new_concurrency: 5 } },
      times: 1,
    });
    await openRoute(page, 'recharge');
    const balance = page.getByTestId('recharge-balance');
    await expect.poll(() => balance.innerText(), { timeout: 15_000 }).toBe('$128.50');
    await redeem(page, 'CRV-CONCURRENCY');
    // Told in the card where the code was entered, not in a toast.
    await expect.poll(() => page.getByTestId('redeem-result-details').innerText(), { timeout: 15_000 }).toBe(said.concurrencyLine);
    expect(await toasts(page)).toEqual([]);
    expect(await balance.innerText()).toBe('$128.50');
    await shoot(page, 'redeem-concurrency', language);
    // A subscription the relay did not word.
    await redeem(page, 'CRV-PLUS-MONTH');
    await expect.poll(() => page.getByTestId('redeem-result-details').innerText(), { timeout: 15_000 }).toBe(said.subscriptionLine);
    expect(await balance.innerText()).toBe('$128.50');
    await expectNoWrongWords(page, language);

    // The key list: the nameless key by its stand-in.
    await openRoute(page, 'keys');
    const row = page.locator('[data-testid="key-row"][data-key-id="102"]');
    await row.waitFor({ timeout: 15_000 });
    expect(await row.getByTestId('key-unnamed').innerText()).toBe(said.unnamed);
    const masked = (await row.locator('.vp-mono').first().innerText()).trim();
    expect(masked).toMatch(/^sk-/);
    expect(await row.getByTestId('key-delete').getAttribute('aria-label')).toContain(masked);
    await shoot(page, 'keys-unnamed', language);

    // Delete asks about the key by its masked text; nothing is deleted on cancel.
    await row.getByTestId('key-delete').click();
    const confirm = page.getByTestId('key-delete-dialog');
    await confirm.waitFor();
    expect(await confirm.locator('.vp-modal-head > span').innerText()).toBe(said.deleteTitle);
    expect((await confirm.innerText()).includes(said.deletePrompt(masked))).toBe(true);
    await shoot(page, 'delete-unnamed', language);
    await page.getByTestId('key-delete-dialog-cancel').click();

    // Edit keeps the name empty: a change of quota alone is saved, and the relay keeps no name.
    await row.getByTestId('key-edit').click();
    const editor = page.getByTestId('key-editor');
    await editor.waitFor();
    expect(await editor.locator('.vp-modal-head > span').innerText()).toBe(said.editTitle(masked));
    expect(await editor.getByTestId('key-name').inputValue()).toBe('');
    expect(await editor.getByTestId('key-name').getAttribute('placeholder')).toBe(said.unnamed);
    await editor.getByTestId('key-name-none').waitFor();
    await editor.getByTestId('key-quota').fill('7');
    await shoot(page, 'edit-unnamed', language);
    await editor.getByTestId('key-editor-submit').click();
    await editor.waitFor({ state: 'detached', timeout: 15_000 });
    await expect.poll(() => toasts(page)).toContain(said.updated);
    const kept = (await f.relay.state()).users.find((user) => user.email === 'ada@example.test')!.keys.find((key) => key.id === 102)!;
    expect([kept.name, kept.quota]).toEqual(['', 7]);
    const puts = (await f.relay.requests()).filter((request) => request.method === 'PUT' && request.path === '/api/v1/keys/102');
    expect(puts.map((request) => (JSON.parse(request.body) as { name: unknown }).name)).toEqual([null]);

    // A named key is deleted with the language's one word for it.
    await page.locator('[data-testid="key-row"][data-key-id="103"]').getByTestId('key-delete').click();
    await page.getByTestId('key-delete-dialog-confirm').click();
    await expect.poll(() => toasts(page), { timeout: 15_000 }).toContain(said.deleted);

    // A new key's expiry is kept by Corvane.
    await page.getByTestId('keys-create').click();
    const creating = page.getByTestId('key-editor');
    await creating.getByTestId('key-expiry-switch').click();
    const later = await page.evaluate(() => {
      const date = new Date(Date.now() + 2 * 86_400_000);
      return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
    });
    await creating.getByTestId('key-expiry-input').fill(later);
    expect(await creating.getByTestId('key-expiry-result').innerText()).toContain(said.expiry);
    await page.getByTestId('key-editor-cancel').click();
    await expectNoWrongWords(page, language);

    // The overview: ChatGPT Desktop is not installed, and quick configure still opens, saying so.
    await openRoute(page, 'overview');
    const quick = page.getByTestId('overview-quick-codex-desktop');
    await expect.poll(() => quick.isEnabled(), { timeout: 15_000 }).toBe(true);
    await quick.click();
    const dialog = page.getByTestId('quick-config');
    await dialog.waitFor();
    expect(await dialog.getByTestId('quick-config-not-installed').innerText()).toContain(said.notInstalled);
    // The key picker names the nameless key by its masked text.
    const labels = await dialog.getByTestId('quick-config-key').locator('option').allInnerTexts();
    expect(labels.map((label) => label.trim())).toContain(masked);
    await shoot(page, 'quick-not-installed', language);
    await page.getByTestId('quick-config-cancel').click();

    // The toolbox names the gateway address as the cards do; the cleanup points to the backups page.
    await openRoute(page, 'toolbox');
    await expect.poll(() => page.getByTestId('toolbox-address').innerText(), { timeout: 15_000 }).toContain(said.addressInUse);
    await openRoute(page, 'settings');
    await expect.poll(() => page.locator('body').innerText(), { timeout: 15_000 }).toContain(said.purifyNote);
    await openRoute(page, 'codex');
    await page.getByTestId('history-inspect').waitFor({ timeout: 15_000 });
    await expectNoWrongWords(page, language);
  });

  it('asks for the second factor\'s code on its own step without calling it optional', async (context) => {
    const f = await startJourneyFixture(session, context);
    if (!f) return;
    const page = await openPage(f, language);
    await page.getByTestId('signin-view').waitFor({ timeout: 15_000 });
    await page.getByTestId('signin-tab-password').click();
    await page.getByTestId('signin-email').fill('grace@example.test');
    await page.getByTestId('signin-password').fill('hopper-1906');
    await page.getByTestId('signin-submit').click();
    await page.getByTestId('signin-account-line').waitFor({ timeout: 15_000 });
    expect(await page.getByTestId('signin-totp-hint').innerText()).toBe(said.totpHint);
    expect(await page.locator('body').innerText()).not.toContain(said.notTotpHint);
    await shoot(page, 'second-factor', language);
  });

  it('names the tested protocol as the preview does, and keeps the result through the preview', async (context) => {
    // The agent directories and the connection test go to the model gateway, which the program reaches only over trusted TLS.
    const f = await startGatewayJourneyFixture(session, context);
    const config = join(f.home, '.codex', 'config.toml');
    mkdirSync(dirname(config), { recursive: true });
    writeFileSync(config, 'model = "gpt-5"\n');
    const page = await openSignedIn(f, language);

    const dialog = await chooseCodexKeyAndModel(page);
    await dialog.getByTestId('connection-test-button').click();
    await page.getByTestId('connection-test-dialog-confirm').click();
    const result = dialog.getByTestId('connection-test-result');
    await result.waitFor({ timeout: 20_000 });
    expect(await result.innerText()).toContain(said.protocol);

    await dialog.getByTestId('make-preview').click();
    await dialog.getByTestId('preview-file').first().waitFor({ timeout: 15_000 });
    expect(await result.innerText()).toContain(said.protocol);
    await result.scrollIntoViewIfNeeded();
    await shoot(page, 'tested-then-previewed', language);
    await expectNoWrongWords(page, language);

    // Another model is another test: the line goes.
    await dialog.getByTestId('model-select-codex-desktop').selectOption('gpt-5');
    await expect.poll(() => result.count()).toBe(0);
  });
});
