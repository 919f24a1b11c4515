// What the settings, clients, backups and Codex history pages say of things the program decides
// itself: an update feed the build fixes, client versions nothing checks against a release, a
// client set to another provider that the official sign-in restore leaves with it, the Codex
// provider as config.toml names it, and the model sync card, which follows the Claude
// configuration as an apply or a restore changes it. The real page in Chromium at the window's
// smallest size, in each language, the real program behind it, the scripted relay behind that.
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startGatewayJourneyFixture, startJourneyFixture } from './support/journeyHooks';
import type { DesktopFixture } from './support/desktopFixture';
import { openEnglishPage, openRoute, openSmallPage, quickConfigureClaude, signIn, signInProgram } from './support/journeyPage';
import { resultsFolder } from './support/paths';

const session = journeyHooks();
type Language = 'en' | 'zh-CN' | 'zh-TW';

async function start(context: TestContext): Promise<DesktopFixture> {
  const f = await startJourneyFixture(session, context);
  await signInProgram(f);
  return f;
}

/** The page at the smallest window, with every command it asks recorded. */
const openPage = (f: DesktopFixture, language: Language) => openSmallPage(session, f, language);

const lastToast = (page: Page) => page.locator('.vp-toast').last().innerText();

async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `${name}.png`) });
}

function writeFile(path: string, text: string, mode?: number): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  if (mode !== undefined) chmodSync(path, mode);
}

// ChatGPT Desktop set to a provider of the user's own, which config.toml names "Elsewhere Cloud" under the id "elsewhere".
const codexElsewhere =
  'model = "gpt-elsewhere"\nmodel_provider = "elsewhere"\n\n[model_providers.elsewhere]\nname = "Elsewhere Cloud"\n' +
  'base_url = "https://api.elsewhere.example/v1"\nwire_api = "responses"\n';

interface PageWords {
  language: Language;
  saved: string;
  fixedLine: string;
  version: string;
  upToDate: RegExp;
  elsewhereNote: string;
  removes: string;
  keptElsewhere: string;
  provider: string;
}

const pageWords: PageWords[] = [
  {
    language: 'en',
    saved: 'Server configuration saved.',
    fixedLine: 'This build checks its built-in update feed; the address cannot be changed here.',
    version: '0.14.1',
    upToDate: /up to date/i,
    elsewhereNote: 'ChatGPT Desktop is set to another provider. VarnelAI leaves that setting as it is, so ChatGPT Desktop keeps using that provider.',
    removes: "otherwise it removes VarnelAI's Corvane settings from the client",
    keptElsewhere: 'ChatGPT Desktop: set to another provider, which was left as it is; it still uses that provider.',
    provider: 'Elsewhere Cloud (id: elsewhere)',
  },
  {
    language: 'zh-CN',
    saved: '服务端配置已保存。',
    fixedLine: '此版本只检查内置的更新源，此处不能更改该地址。',
    version: '0.14.1',
    upToDate: /已是最新/,
    elsewhereNote: 'ChatGPT Desktop 当前设为其他服务商。VarnelAI 不会改动该配置，ChatGPT Desktop 将继续使用该服务商。',
    removes: '则移除 VarnelAI 写入该客户端的 Corvane 配置',
    keptElsewhere: 'ChatGPT Desktop：当前设为其他服务商，已保持不变，仍在使用该服务商。',
    provider: 'Elsewhere Cloud（ID：elsewhere）',
  },
  {
    language: 'zh-TW',
    saved: '伺服器設定已儲存。',
    fixedLine: '此版本只檢查內建的更新來源，此處不能變更該位址。',
    version: '0.14.1',
    upToDate: /已是最新/,
    elsewhereNote: 'ChatGPT Desktop 目前設為其他服務商。VarnelAI 不會變更該設定，ChatGPT Desktop 將繼續使用該服務商。',
    removes: '則移除 VarnelAI 寫入該用戶端的 Corvane 設定',
    keptElsewhere: 'ChatGPT Desktop：目前設為其他服務商，已保持不變，仍在使用該服務商。',
    provider: 'Elsewhere Cloud（ID：elsewhere）',
  },
];

describe('what the program fixes or leaves as it is', () => {
  it.for(pageWords)('is said so in $language', async (words, context) => {
    const f = await start(context);
    if (!f) return;
    const { language } = words;
    const applications = join(f.home, 'Applications');
    writeFile(join(applications, 'Claude-0.14.1-x86_64.AppImage'), '#!/bin/sh\nexit 0\n', 0o755);
    writeFile(join(applications, 'ChatGPT-26.1.1-x86_64.AppImage'), '#!/bin/sh\nexit 0\n', 0o755);
    const codexHome = join(f.home, '.codex');
    writeFile(join(codexHome, 'config.toml'), codexElsewhere);
    writeFile(join(codexHome, 'auth.json'), JSON.stringify({ OPENAI_API_KEY: 'sk-elsewhere-0123456789', auth_mode: 'apikey' }));
    const endpointsFile = join(f.home, '.config', 'drossmere', 'endpoints.json');
    const feedBefore = (JSON.parse(readFileSync(endpointsFile, 'utf8')) as { update_endpoint: string }).update_endpoint;
    const { page } = await openPage(f, language);

    // The update feed: the build's own, shown as fixed; nothing typed there, nothing thrown away.
    await openRoute(page, 'settings');
    const feed = page.locator('#endpoint-updateEndpoint');
    await feed.waitFor({ timeout: 15_000 });
    expect(await feed.isEditable()).toBe(false);
    expect(await feed.inputValue()).toContain('{{current_version}}');
    expect(await page.getByTestId('endpoint-updateEndpoint-fixed').innerText()).toBe(words.fixedLine);
    await page.getByTestId('endpoints-save').click();
    await expect.poll(() => lastToast(page), { timeout: 15_000 }).toBe(words.saved);
    expect((JSON.parse(readFileSync(endpointsFile, 'utf8')) as { update_endpoint: string }).update_endpoint).toBe(feedBefore);
    await feed.scrollIntoViewIfNeeded();
    await shoot(page, `settings-feed-fixed-${language}`);

    // Versions: the installed one alone; nothing was checked, so nothing is "up to date".
    await openRoute(page, 'clients');
    const claude = page.getByTestId('client-card-claude-desktop');
    const badges = claude.locator('.vp-client-version-badges');
    // The row's label says "Version": the badge holds the number alone.
    await expect.poll(() => badges.innerText(), { timeout: 15_000 }).toBe(words.version);
    // The two refresh buttons at the top stand the same height.
    const heights = await Promise.all(
      ['clients-refresh-versions', 'clients-detect'].map((id) => page.getByTestId(id).evaluate((node) => node.getBoundingClientRect().height)),
    );
    expect(heights[0]).toBe(heights[1]);
    expect(await page.locator('.vp-main').innerText()).not.toMatch(words.upToDate);
    await badges.scrollIntoViewIfNeeded();
    await shoot(page, `clients-version-only-${language}`);

    // The official sign-in restore says what it removes, and leaves a client set elsewhere with its provider.
    await openRoute(page, 'backup');
    await page.getByTestId('backups-official').click();
    const dialog = page.getByTestId('official-login-dialog');
    await dialog.waitFor();
    await dialog.getByTestId('official-login-client').selectOption('codex-desktop');
    expect(await dialog.innerText()).toContain(words.removes);
    expect(await dialog.innerText()).not.toMatch(/third-party|第三方/);
    expect(await dialog.getByTestId('official-login-elsewhere').innerText()).toBe(words.elsewhereNote);
    await shoot(page, `official-login-elsewhere-${language}`);
    await page.getByTestId('official-login-dialog-confirm').click();
    await dialog.waitFor({ state: 'detached' });
    // The outcome's toast takes the place of any earlier one.
    await expect.poll(() => lastToast(page), { timeout: 15_000 }).toBe(words.keptElsewhere);
    expect(readFileSync(join(codexHome, 'config.toml'), 'utf8')).toBe(codexElsewhere);
    await shoot(page, `official-login-kept-elsewhere-${language}`);

    // The Codex history names the provider as config.toml does, with its id beside it.
    await openRoute(page, 'codex');
    const provider = page.getByTestId('history-current-provider');
    await expect.poll(() => provider.innerText(), { timeout: 15_000 }).toBe(words.provider);
    await provider.scrollIntoViewIfNeeded();
    await shoot(page, `codex-provider-name-${language}`);
  });
});

const syncWords: Record<Language, { idle: string; unmanaged: string }> = {
  en: {
    idle: 'On; pinned slots keep their model, the others follow newer releases of the same series.',
    unmanaged: 'There is no Claude configuration written by VarnelAI to update; other configurations and custom gateways stay as they are.',
  },
  'zh-CN': {
    idle: '已开启；固定槽位保持当前模型，其他槽位跟随同系列正式版本。',
    unmanaged: '没有可自动更新的 VarnelAI Claude 配置；其他配置与自定义网关保持不变。',
  },
  'zh-TW': {
    idle: '已開啟；固定槽位保持目前模型，其他槽位跟隨同系列正式版本。',
    unmanaged: '沒有可自動更新的 VarnelAI Claude 設定；其他設定與自訂閘道保持不變。',
  },
};

/** The model sync card's status line, once it reads `expected`, in each language, wrapped at words only. */
async function syncCardReads(f: DesktopFixture, state: 'idle' | 'unmanaged', shot: string): Promise<void> {
  for (const language of Object.keys(syncWords) as Language[]) {
    const { page, asked } = await openPage(f, language);
    await openRoute(page, 'settings');
    const status = page.getByTestId('model-sync-status');
    await expect.poll(() => status.locator('p').first().innerText(), { timeout: 15_000 }).toBe(syncWords[language][state]);
    // Words are never split: a line breaks between them, or inside a run too long for the card.
    expect(await status.evaluate((element) => getComputedStyle(element).wordBreak)).toBe('normal');
    expect(asked).not.toContain('sync_models_now');
    await status.scrollIntoViewIfNeeded();
    await shoot(page, `${shot}-${language}`);
    await page.context().close();
  }
}

describe('the model sync card', () => {
  it('follows the Claude configuration as an apply and a restore change it, without a pull', async (context) => {
    const f = await startGatewayJourneyFixture(session, context);
    writeFile(join(f.home, 'Applications', 'Claude.AppImage'), '#!/bin/sh\nexit 0\n', 0o755);
    mkdirSync(join(f.home, '.config', 'Claude'), { recursive: true });
    const page = await openEnglishPage(session, f);
    await signIn(page);
    // The round at the start found nothing of ours.
    await openRoute(page, 'settings');
    const status = page.getByTestId('model-sync-status');
    await expect.poll(() => status.locator('p').first().innerText(), { timeout: 15_000 }).toBe(syncWords.en.unmanaged);

    await quickConfigureClaude(page);
    await syncCardReads(f, 'idle', 'model-sync-after-apply');

    // The official sign-in restore, from the backups page, takes the gateway out of our Claude profile.
    await openRoute(page, 'backup');
    await page.getByTestId('backups-official').click();
    const dialog = page.getByTestId('official-login-dialog');
    await dialog.waitFor();
    await dialog.getByTestId('official-login-client').selectOption('claude-desktop');
    await page.getByTestId('official-login-dialog-confirm').click();
    await expect.poll(() => lastToast(page), { timeout: 15_000 }).toContain('Claude Desktop: the Corvane settings were removed');
    await syncCardReads(f, 'unmanaged', 'model-sync-after-restore');
  });
});
