// What the window says happened, against the real program: an official sign-in restore that had
// nothing to do (and one that removed the relay's settings), a history sync that was skipped, a
// build that cannot update itself, and ChatGPT Desktop set to another provider than the relay.
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openRoute, openSmallPage, signInProgram } from './support/journeyPage';
import type { DesktopFixture } from './support/desktopFixture';

const session = journeyHooks();
type Language = 'en' | 'zh-CN' | 'zh-TW';

const managedProfileId = '00000000-0000-4000-8000-000000f0a001';

async function start(context: TestContext): Promise<DesktopFixture> {
  const f = await startJourneyFixture(session, context);
  await signInProgram(f);
  return f;
}

/** The page at the smallest window, with every command it asks recorded. */
const openPage = (f: DesktopFixture, language: Language = 'en') => openSmallPage(session, f, language);


async function shoot(page: Page, name: string): Promise<void> {
  const folder = process.env.VARNEL_KEEP_SCREENSHOTS;
  if (folder) writeFileSync(join(folder, `${name}.png`), await page.screenshot());
}

function writeFile(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

/** Our own Claude Desktop profile, applied, pointing at the relay's gateway. */
function layOutClaudeOnRelay(f: DesktopFixture): void {
  const library = join(f.home, '.config', 'Claude-3p', 'configLibrary');
  const model = (name: string, family: string) => ({ name, labelOverride: name, anthropicFamilyTier: family, isFamilyDefault: true, supports1m: false });
  writeFile(
    join(library, `${managedProfileId}.json`),
    JSON.stringify({
      inferenceProvider: 'gateway',
      inferenceGatewayBaseUrl: f.relay.addresses.gateway.replace(/\/v1\/?$/, ''),
      inferenceGatewayApiKey: 'sk-claude-on-the-relay-0001',
      inferenceModels: [model('claude-sonnet-4-5', 'sonnet'), model('claude-opus-4-1', 'opus'), model('claude-haiku-4-5', 'haiku'), model('claude-sonnet-4-5', 'fable')],
    }),
  );
  writeFile(join(library, '_meta.json'), JSON.stringify({ appliedId: managedProfileId, entries: [] }));
}

const backupIds = (f: DesktopFixture): string[] => {
  const folder = join(f.home, '.config', 'cloud.tessaro.varnelai', 'backups');
  try {
    return readdirSync(folder).filter((name) => !name.endsWith('.json'));
  } catch {
    return [];
  }
};

async function restoreOfficialLogin(page: Page, clientId: string): Promise<string> {
  await openRoute(page, 'backup');
  await page.getByTestId('backups-official').click();
  const dialog = page.getByTestId('official-login-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('official-login-client').selectOption(clientId);
  const before = await page.locator('.vp-toast').allInnerTexts();
  await page.getByTestId('official-login-dialog-confirm').click();
  await dialog.waitFor({ state: 'detached' });
  // The outcome's toast takes the place of any earlier one.
  const told = async () => (await page.locator('.vp-toast').allInnerTexts()).filter((text) => !before.includes(text));
  await expect.poll(async () => (await told()).length, { timeout: 15_000 }).toBe(1);
  return (await told())[0];
}

describe('the official sign-in restore', () => {
  it('says nothing needed doing when there is nothing to restore, and what it removed when it removed the relay', async (context) => {
    const f = await start(context);
    if (!f) return;
    layOutClaudeOnRelay(f);
    const { page } = await openPage(f);
    await expect.poll(() => page.getByTestId('overview-state-claude-desktop').innerText(), { timeout: 15_000 }).toBe('Configured');

    // ChatGPT Desktop was never set to the relay: the command answers `kept`, makes no backup.
    const untouched = await restoreOfficialLogin(page, 'codex-desktop');
    expect(untouched).toBe('ChatGPT Desktop: no Corvane settings were found, so nothing needed doing.');
    expect(untouched).not.toMatch(/backup|restored/i);
    expect(backupIds(f)).toEqual([]);
    await shoot(page, 'official-login-nothing-to-do');

    // Claude Desktop's relay settings are removed, after a backup of its files.
    const removed = await restoreOfficialLogin(page, 'claude-desktop');
    expect(removed).toBe('Claude Desktop: the Corvane settings were removed; it signs in on its own again. The configuration before the change was backed up first.');
    expect(backupIds(f).length).toBe(1);
    await expect.poll(() => page.getByTestId('backup-row').count(), { timeout: 15_000 }).toBe(1);
    await shoot(page, 'official-login-removed');
  });
});

describe('a history sync in a home whose config.toml names no provider', () => {
  it.for([
    ['en', 'Skipped', "History synchronization was skipped. Codex's config.toml names no model provider (model_provider)", 'Historical sessions synchronized.'],
    ['zh-CN', '已跳过', '已跳过历史会话同步。Codex 的 config.toml 未指定模型服务商（model_provider）', '历史会话同步完成。'],
  ] as const)('says in %s that it was skipped, and why', async ([language, badge, reason, success], context) => {
    const f = await start(context);
    if (!f) return;
    const codexHome = join(f.home, '.codex');
    writeFile(join(codexHome, 'config.toml'), 'approval_policy = "never"\n');
    mkdirSync(join(codexHome, 'sessions'), { recursive: true });
    const { page } = await openPage(f, language);
    await openRoute(page, 'codex');
    const head = page.locator('.vp-page-head');
    await expect.poll(() => head.locator('.vp-btn-primary').isEnabled(), { timeout: 15_000 }).toBe(true);
    await head.locator('.vp-btn-primary').click();
    await page.getByRole('dialog').locator('.vp-btn').last().click();

    const result = page.getByTestId('history-result');
    await result.waitFor({ timeout: 30_000 });
    expect(await page.getByTestId('history-result-status').innerText()).toBe(badge);
    expect(await page.getByTestId('history-result-reason').innerText()).toContain(reason);
    await expect.poll(() => page.locator('.vp-toast').allInnerTexts()).toEqual(expect.arrayContaining([expect.stringContaining(reason)]));
    const shown = await page.locator('body').innerText();
    expect(shown).not.toContain(success);
    // The program's own result word is shown in the page's language.
    if (language !== 'en') expect(shown).not.toMatch(/skipped/i);
    await result.evaluate((card) => card.scrollIntoView({ block: "center" }));
    await shoot(page, `history-skipped-${language}`);
  });
});

describe('a build that cannot update itself', () => {
  it('asks nothing of the updater when the page loads, signed in or not', async (context) => {
    const f = await start(context);
    if (!f) return;
    const { page, asked } = await openPage(f);
    await expect.poll(() => page.getByTestId('updater-panel').innerText(), { timeout: 15_000 }).toContain('Not available in this build');
    await page.getByTestId('overview-view').waitFor({ timeout: 15_000 });
    expect(asked).toContain('application_update_target');
    await page.reload();
    await expect.poll(() => page.getByTestId('updater-panel').innerText(), { timeout: 15_000 }).toContain('Not available in this build');
    await page.getByTestId('overview-view').waitFor({ timeout: 15_000 });
    expect(asked.filter((name) => name === 'application_update_target').length).toBeGreaterThanOrEqual(2);
    expect(asked.filter((name) => name.includes('updater'))).toEqual([]);
  });
});

describe('ChatGPT Desktop set to another provider', () => {
  it.for([
    ['en', 'Another provider', 'Sends its requests to https://api.elsewhere.example/v1, not to Corvane.', 'Configured', 'Address in use'],
    ['zh-CN', '其他服务商', '请求发往 https://api.elsewhere.example/v1，而非 Corvane。', '已配置', '当前请求地址'],
  ] as const)('is told from one set to the relay in %s, with the address it uses', async ([language, elsewhere, address, configured, addressLabel], context) => {
    const f = await start(context);
    if (!f) return;
    layOutClaudeOnRelay(f);
    // Another provider's key in auth.json is what made the window say "Configured".
    const codexHome = join(f.home, '.codex');
    writeFile(
      join(codexHome, 'config.toml'),
      'model = "gpt-elsewhere"\nmodel_provider = "elsewhere"\n\n[model_providers.elsewhere]\nname = "Elsewhere"\nbase_url = "https://api.elsewhere.example/v1"\nwire_api = "responses"\n',
    );
    writeFile(join(codexHome, 'auth.json'), JSON.stringify({ OPENAI_API_KEY: 'sk-elsewhere-0123456789', auth_mode: 'apikey' }));
    const { page } = await openPage(f, language);

    const codexState = page.getByTestId('overview-state-codex-desktop');
    await expect.poll(() => codexState.innerText(), { timeout: 15_000 }).toBe(elsewhere);
    expect(await page.getByTestId('overview-address-codex-desktop').innerText()).toBe(address);
    expect(await page.getByTestId('overview-state-claude-desktop').innerText()).toBe(configured);
    expect(await page.getByTestId('overview-address-claude-desktop').count()).toBe(0);
    await shoot(page, `overview-elsewhere-${language}`);

    await openRoute(page, 'clients');
    const card = page.getByTestId('client-card-codex-desktop');
    await card.waitFor({ timeout: 15_000 });
    expect(await card.getByTestId('client-elsewhere-codex-desktop').innerText()).toBe(elsewhere);
    expect(await card.getByTestId('client-address-codex-desktop').innerText()).toBe('https://api.elsewhere.example/v1');
    expect(await card.innerText()).toContain(addressLabel);
    expect(await card.innerText()).not.toContain(f.relay.addresses.gateway);
    const claude = page.getByTestId('client-card-claude-desktop');
    expect(await claude.getByTestId('client-address-claude-desktop').innerText()).toBe(f.relay.addresses.gateway.replace(/\/v1\/?$/, ''));
    expect(await page.locator('body').innerText()).not.toMatch(/Authorization URL|授权地址/);
    await card.scrollIntoViewIfNeeded();
    await shoot(page, `clients-elsewhere-${language}`);
  });
});
