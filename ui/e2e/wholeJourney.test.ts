// The whole journey of a user: sign in, find both desktop clients on the overview, configure
// Codex with a key and a model, see it configured, put the backup back from the backups page and
// sign out; then configure Claude Desktop through a bridge route and send a Messages request
// through it. The real page in Chromium, the real program behind it, the scripted relay behind that.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutDesktopClients, type ClientInstalls } from './support/clientInstalls';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openEnglishPage, restoreThePreApplyBackup, signIn } from './support/journeyPage';
import { type DesktopFixture } from './support/desktopFixture';
import { readScenario } from './support/fakeRelay';
import { cannotRunHere, noPrivateHosts } from './support/skips';

const session = journeyHooks();

/** A program with both clients laid out in its HOME; null (the test skipped) where none can run. */
async function start(context: TestContext, scenario?: object): Promise<{ f: DesktopFixture; installs: ClientInstalls } | null> {
  const f = await startJourneyFixture(session, context, scenario ? { scenario } : {});
  // Agent directories come from the model gateway, which the program reaches only over trusted TLS.
  if (!f.tls) return cannotRunHere(context, noPrivateHosts);
  return { f, installs: layOutDesktopClients(f.home) };
}

const openPage = (f: DesktopFixture) => openEnglishPage(session, f);

async function signOut(page: Page): Promise<void> {
  await page.locator('.vp-account-link').click();
  await page.getByTestId('account-signout').click();
  await page.getByTestId('signin-view').waitFor();
}

const text = (page: Page, testId: string) => page.getByTestId(testId).innerText();

/** Opens quick configure for a client and picks a key by its name. */
async function quickConfigure(page: Page, clientId: string, keyName: string) {
  await page.getByTestId(`overview-quick-${clientId}`).click();
  const dialog = page.getByTestId('quick-config');
  await dialog.waitFor();
  const option = dialog.getByTestId('quick-config-key').locator('option', { hasText: keyName });
  await dialog.getByTestId('quick-config-key').selectOption((await option.getAttribute('value'))!);
  return dialog;
}

describe('the whole journey', () => {
  it('configures Codex, shows it configured with the masked key, restores the backup and signs out', async (context) => {
    const started = await start(context);
    if (!started) return;
    const { f, installs } = started;
    const before = readFileSync(installs.codexConfig, 'utf8');
    const page = await openPage(f);
    await signIn(page);

    // Both clients found in the HOME, neither configured yet.
    await expect.poll(() => page.locator('.vp-family').evaluateAll((rows) => rows.map((row) => row.getAttribute('aria-label')))).toEqual([
      'Claude Desktop',
      'ChatGPT Desktop',
    ]);
    expect(await text(page, 'overview-state-codex-desktop')).toBe('Not configured');
    expect(await text(page, 'overview-state-claude-desktop')).toBe('Not configured');
    await page.getByTestId('overview-launch-codex-desktop').waitFor();

    // The wizard, from the row's import: a key and a model for Codex, the preview with its
    // line changes, then apply.
    await page.getByTestId('overview-import-codex-desktop').click();
    await page.getByTestId('clients-view').waitFor();
    // The import lands on its card, with the row's client chosen, not at the top of the page.
    const inSight = () =>
      page.getByTestId('import-card').evaluate((card) => {
        const box = card.getBoundingClientRect();
        return box.top >= 0 && box.top < window.innerHeight / 2;
      });
    await expect.poll(inSight).toBe(true);
    expect(await page.getByTestId('import-target-codex-desktop').isChecked()).toBe(true);
    await page.getByTestId('configure-codex-desktop').click();
    const dialog = page.getByTestId('configure-dialog');
    await dialog.waitFor();
    const keyOption = dialog.getByTestId('dialog-key').locator('option', { hasText: 'Codex CI' });
    await dialog.getByTestId('dialog-key').selectOption((await keyOption.getAttribute('value'))!);
    const model = dialog.getByTestId('model-select-codex-desktop');
    await expect.poll(() => model.locator('option', { hasText: 'GPT-5 Codex' }).count(), { timeout: 15_000 }).toBe(1);
    await model.selectOption('gpt-5');
    await dialog.getByTestId('make-preview').click();
    const configFile = dialog.getByTestId('preview-file').filter({ hasText: 'config.toml' });
    await configFile.waitFor({ timeout: 15_000 });
    await configFile.locator('button[aria-expanded]').click();
    const added = await configFile.locator('.vp-diff-added').allInnerTexts();
    expect(added.join('\n')).toContain('gpt-5');
    await dialog.getByTestId('apply-preview').click();
    await expect.poll(() => readFileSync(installs.codexConfig, 'utf8'), { timeout: 20_000 }).not.toBe(before);
    await page.keyboard.press('Escape');
    await page.locator('.vp-nav [data-route="overview"]').click();

    const written = readFileSync(installs.codexConfig, 'utf8');
    expect(written).toContain('gpt-5');
    expect(written).not.toBe(before);
    // The full key never reaches the page, only the configuration file.
    const fullKey = 'sk-ada-codex-ci-9e1d44c07a2b5f38';
    expect(await page.content()).not.toContain(fullKey);

    await expect.poll(() => text(page, 'overview-state-codex-desktop'), { timeout: 15_000 }).toBe('Configured');
    await page.getByTestId('overview-quick-codex-desktop').click();
    const current = await page.getByTestId('quick-config-current').innerText();
    // The wizard's apply records no key attribution: the client names the key by its masked text.
    expect(current).toMatch(/Current key: sk-ada\*+5f38/);
    expect(current).toContain('gpt-5');
    await page.getByTestId('quick-config-cancel').click();

    // The backup made before the write puts the old file back, from the backups page.
    await restoreThePreApplyBackup(page);
    expect(readFileSync(installs.codexConfig, 'utf8')).toBe(before);

    await signOut(page);
    expect(await f.invoke('current_session')).toBeNull();
  });

  it('configures Claude Desktop through a bridge route and answers a Messages request through it', async (context) => {
    // No Messages model in the Claude directory: the program serves Claude Desktop through a
    // bridge route that converts to the gateway's Responses protocol.
    const scenario = readScenario('standard');
    const directories = scenario.agentDirectories as Record<string, unknown>;
    directories['claude-desktop'] = { models: [] };
    const started = await start(context, scenario);
    if (!started) return;
    const { f } = started;
    const page = await openPage(f);
    await signIn(page);
    await page.getByTestId('overview-launch-claude-desktop').waitFor({ timeout: 15_000 });

    const dialog = await quickConfigure(page, 'claude-desktop', 'Laptop Claude');
    await dialog.getByTestId('agent-model-all').waitFor({ timeout: 15_000 });
    await dialog.getByTestId('agent-model-all').selectOption('gpt-5');
    await expect.poll(() => dialog.getByTestId('quick-config-apply').isEnabled()).toBe(true);
    await dialog.getByTestId('quick-config-apply').click();
    await dialog.waitFor({ state: 'detached', timeout: 20_000 });
    await expect.poll(() => text(page, 'overview-state-claude-desktop'), { timeout: 15_000 }).toBe('Configured');

    // Claude Desktop's profile points at the loopback bridge with a local token, not the relay key;
    // like Claude Desktop, the request adds the API's own /v1/messages to that base.
    const profile = managedProfile(f.home);
    expect(profile.inferenceGatewayBaseUrl).toMatch(/^http:\/\/127\.0\.0\.1:\d+\//);
    expect(profile.inferenceGatewayApiKey).not.toContain('sk-ada-laptop');

    await f.relay.clearRequests();
    const answer = await fetch(`${profile.inferenceGatewayBaseUrl.replace(/\/+$/, '')}/v1/messages`, {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${profile.inferenceGatewayApiKey}`,
        'Content-Type': 'application/json',
        'anthropic-version': '2023-06-01',
      },
      body: JSON.stringify({ model: 'gpt-5', max_tokens: 64, messages: [{ role: 'user', content: 'Say OK' }] }),
    });
    expect(answer.status, `${profile.inferenceGatewayBaseUrl} ${await answer.clone().text()}`).toBe(200);
    const message = (await answer.json()) as { type: string; content: Array<{ type: string; text?: string }> };
    expect(message.type).toBe('message');
    expect(message.content.map((block) => block.text ?? '').join('')).toContain('OK');
    const upstream = (await f.relay.requests()).filter((request) => request.method === 'POST');
    expect(upstream.map((request) => request.path)).toContain('/v1/responses');

    await signOut(page);
  });
});

/** The Claude Desktop profile the program manages, in the library Claude Desktop's Linux build reads. */
function managedProfile(home: string): { inferenceGatewayBaseUrl: string; inferenceGatewayApiKey: string } {
  const library = join(home, '.config', 'Claude-3p', 'configLibrary');
  for (const name of readdirSync(library).filter((entry) => entry.endsWith('.json'))) {
    const profile = JSON.parse(readFileSync(join(library, name), 'utf8')) as Record<string, unknown>;
    if (typeof profile.inferenceGatewayBaseUrl === 'string') {
      return profile as { inferenceGatewayBaseUrl: string; inferenceGatewayApiKey: string };
    }
  }
  throw new Error(`no managed Claude Desktop profile in ${library}`);
}
