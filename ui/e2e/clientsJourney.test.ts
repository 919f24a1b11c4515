// Configuring Codex from the window: the real page in Chromium, the real program behind it with a
// throw-away HOME, the scripted relay behind that (tests/support/scenarios/standard.json). The user
// picks a key and a model, reads the previewed difference, applies it, and a backup restore puts
// the files back as they were.
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { journeyHooks } from './support/journeyHooks';
import { startDesktopFixture, type DesktopFixture } from './support/desktopFixture';
import { chooseCodexKeyAndModel } from './support/journeyPage';
import { resultsFolder } from './support/paths';
import { cannotRunHere, noPrivateHosts } from './support/skips';

const session = journeyHooks();

// What a user who already ran Codex signed in with their own account has in ~/.codex.
const userConfig =
  '# My Codex setup: keep this note.\napproval_policy = "never"\nmodel = "o4-mini"  # the quick one\n\n# Docs for the team\n[mcp_servers.docs]\ncommand = "docs-server"\n';
const userAuth = `${JSON.stringify({ auth_mode: 'chatgpt', tokens: { id_token: 'eyJ-user-id-token-5150', refresh_token: 'rt-user-refresh-8086' } }, null, 2)}\n`;

async function openPage(f: DesktopFixture): Promise<Page> {
  const context = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.addInitScript(() => {
    window.localStorage.setItem('glenvar-language', 'en');
    window.localStorage.setItem('glenvar-theme', 'light');
  });
  const page = await context.newPage();
  await page.goto(f.program.url);
  return page;
}

async function screenshotBothThemes(page: Page, name: string): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  for (const theme of ['light', 'dark']) {
    await page.evaluate((value) => document.documentElement.setAttribute('data-theme', value), theme);
    await page.screenshot({ path: join(resultsFolder, `clients-${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
}

interface BackupSummary {
  id: string;
  clientId: string;
}

describe('client configuration journey', () => {
  it('configures Codex with a chosen key and model after a preview, then a backup restore undoes it', async (context) => {
    const started = await startDesktopFixture();
    if ('skipped' in started) return cannotRunHere(context, started.skipped);
    session.fixture = started.fixture;
    const f = session.fixture;
    // The agent directories come from the model gateway, which the program reaches only over trusted TLS.
    if (!f.tls) return cannotRunHere(context, noPrivateHosts);

    const codexHome = join(f.home, '.codex');
    mkdirSync(codexHome, { recursive: true });
    writeFileSync(join(codexHome, 'config.toml'), userConfig);
    writeFileSync(join(codexHome, 'auth.json'), userAuth);

    const page = await openPage(f);
    const previewAnswers: string[] = [];
    page.on('response', (response) => {
      if (new URL(response.url()).pathname !== '/ipc/invoke/preview_client_config') return;
      void response.text().then((body) => previewAnswers.push(body));
    });

    await page.getByTestId('signin-tab-password').click();
    await page.getByTestId('signin-email').fill('ada@example.test');
    await page.getByTestId('signin-password').fill('correct-horse-7');
    await page.getByTestId('signin-submit').click();
    await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });

    const dialog = await chooseCodexKeyAndModel(page);
    // The chosen model's details read as words, each label once.
    const details = dialog.getByTestId('model-panel-codex-desktop');
    await expect.poll(() => details.getByTestId('agent-model-capability').allInnerTexts()).toEqual(['Text generation: Supported', 'Tool calling: Supported']);
    const detailText = await details.innerText();
    for (const shown of ['Release date: Unknown', 'Protocols: OpenAI Responses', 'Metadata source: Relay']) expect(detailText).toContain(shown);
    for (const raw of ['text_generation', 'openai_responses', 'Release date: Release date unknown']) expect(detailText).not.toContain(raw);
    expect(await dialog.locator('.vp-modal-head').innerText()).toContain('Configuration preview · ChatGPT Desktop');
    await dialog.getByTestId('make-preview').click();

    const configFile = dialog.getByTestId('preview-file').filter({ hasText: 'config.toml' });
    await configFile.waitFor({ timeout: 15_000 });
    await configFile.getByRole('button').click();
    const diff = configFile.getByTestId('preview-diff');
    // Only what really changes is marked: the user's own line stays as it was.
    await expect.poll(() => diff.locator('.vp-diff-new').allInnerTexts()).toContain('model = "gpt-5-codex"  # the quick one');
    expect(await diff.locator('.vp-diff-new').allInnerTexts()).not.toContain('approval_policy = "never"');
    expect(await diff.locator('.vp-diff-old').allInnerTexts()).not.toContain('approval_policy = "never"');
    expect(await diff.innerText()).toContain('approval_policy = "never"');
    // The file holds the key from now on: the preview says it becomes private.
    expect(await configFile.innerText()).toContain('made private');
    const authFile = dialog.getByTestId('preview-file').filter({ hasText: 'auth.json' });
    await authFile.getByRole('button').click();
    await expect.poll(() => authFile.getByTestId('preview-diff').innerText()).toContain('"OPENAI_API_KEY": "********"');
    await screenshotBothThemes(page, 'preview');

    // Neither the chosen key nor the user's own sign-in tokens reach the page.
    const keyText = await f.invoke<string>('copy_api_key', { id: 102 });
    const shown = (await page.locator('body').innerText()) + previewAnswers.join('\n');
    for (const secret of [keyText, 'eyJ-user-id-token-5150', 'rt-user-refresh-8086']) expect(shown).not.toContain(secret);

    await dialog.getByTestId('apply-preview').click();
    await dialog.waitFor({ state: 'detached', timeout: 15_000 });
    await expect.poll(() => page.locator('.vp-toast').allInnerTexts()).toContain('Files written: 3.');
    const codexCard = page.getByTestId('client-card-codex-desktop');
    await expect.poll(() => codexCard.innerText()).toContain('gpt-5-codex');
    await screenshotBothThemes(page, 'applied');

    const endpoints = await f.invoke<{ gateway_base: string }>('get_endpoints');
    const gatewayHost = new URL(endpoints.gateway_base).host;
    const written = readFileSync(join(codexHome, 'config.toml'), 'utf8');
    expect(written).toContain(gatewayHost);
    expect(written).toContain('model = "gpt-5-codex"');
    expect(written).toContain('approval_policy = "never"');
    // Every comment of the user's is still there, and no one else can read the key.
    for (const line of ['# My Codex setup: keep this note.', '# Docs for the team', '[mcp_servers.docs]']) expect(written).toContain(`${line}\n`);
    expect(written).toContain('model = "gpt-5-codex"  # the quick one\n');
    for (const file of ['config.toml', 'auth.json']) expect(statSync(join(codexHome, file)).mode & 0o777).toBe(0o600);
    expect(JSON.parse(readFileSync(join(codexHome, 'auth.json'), 'utf8')).OPENAI_API_KEY).toBe(keyText);

    const backups = await f.invoke<BackupSummary[]>('list_config_backups');
    const preApply = backups.find((backup) => backup.clientId === 'codex-desktop' && backup.id.endsWith('-pre-apply'));
    expect(preApply).toBeDefined();
    await f.invoke('restore_config_backup', { id: preApply!.id });
    expect(readFileSync(join(codexHome, 'config.toml'), 'utf8')).toBe(userConfig);
    expect(readFileSync(join(codexHome, 'auth.json'), 'utf8')).toBe(userAuth);
    // The restore itself was backed up first, so it too can be undone.
    const after = await f.invoke<BackupSummary[]>('list_config_backups');
    expect(after.some((backup) => backup.clientId === 'codex-desktop' && backup.id.endsWith('-restore-safety'))).toBe(true);
  });
});
