// Client files that are no file a reader can take, on a home laid out by hand, against the real
// program: ~/.codex/config.toml as a FIFO (an open for reading waits for a writer for ever) or as a
// link to /dev/zero (a read never ends). Many purify scans at once, the client detection and a
// Codex preview each answer with the error that names the file, the other client is still
// reported, and the program goes on answering. Then a folder in its place, read in the real page
// in English and in Simplified Chinese: the clients page, the configure dialog and the purify.
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutDesktopClients } from './support/clientInstalls';
import type { DesktopFixture } from './support/desktopFixture';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { resultsFolder } from './support/paths';

const session = journeyHooks();

// A bound for a command that never answers, so that it fails the test instead of hanging it; a
// loaded machine answers well within it.
const answerBoundMs = 60_000;

interface Answer {
  status: number;
  value: unknown;
}

/** POST /ipc/invoke/<command> as the page sends it; fails when no answer comes within the bound. */
async function invoke(f: DesktopFixture, command: string, args: Record<string, unknown> = {}): Promise<Answer> {
  let response: Response;
  try {
    response = await fetch(`${f.program.origin}/ipc/invoke/${command}`, {
      method: 'POST',
      headers: { 'X-Varnel-Token': f.program.token, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      signal: AbortSignal.timeout(answerBoundMs),
    });
  } catch (failure) {
    throw new Error(`${command} gave no answer: ${String(failure)}`);
  }
  const text = await response.text();
  return { status: response.status, value: JSON.parse(text) as unknown };
}

const start = (context: TestContext): Promise<DesktopFixture | null> => startJourneyFixture(session, context);

function replaceConfigToml(f: DesktopFixture, layOut: (config: string) => void): string {
  const config = layOutDesktopClients(f.home).codexConfig;
  rmSync(config, { recursive: true, force: true });
  layOut(config);
  return config;
}

const oddFiles: Array<{ name: string; layOut: (config: string) => void }> = [
  {
    name: 'a FIFO',
    layOut: (config) => {
      const made = spawnSync('mkfifo', [config]);
      if (made.status !== 0) throw new Error(`mkfifo failed: ${made.stderr}`);
    },
  },
  { name: 'a link to /dev/zero', layOut: (config) => symlinkSync('/dev/zero', config) },
];

const notRegular = '~/.codex/config.toml is not a regular file';

describe('client files that are no plain files', () => {
  it.for(oddFiles)('config.toml as $name: every reader answers with the file named, and the program goes on', async (odd, context) => {
    const f = await start(context);
    if (!f) return;
    replaceConfigToml(f, odd.layOut);
    expect((await invoke(f, 'password_login', { email: 'ada@example.test', password: 'correct-horse-7' })).status).toBe(200);

    // More scans than the program has workers: not one of them may keep a worker.
    const scans = Array.from({ length: 12 }, () => invoke(f, 'scan_environment_purify'));
    const detection = invoke(f, 'detect_clients', { onClient: 1 });
    // The Codex preview reads the key's models from the model gateway, reached only over trusted
    // TLS (the private mount namespace, root); without it the preview stops before any file.
    const preview = f.tls ? invoke(f, 'preview_client_config', { request: { clientId: 'codex-desktop', model: 'gpt-5-codex', keyId: 102 } }) : null;

    for (const scan of await Promise.all(scans)) {
      expect(scan.status).toBe(200);
      expect((scan.value as { warnings: string[] }).warnings).toEqual([`Codex config.toml 无法读取，已跳过：${notRegular}`]);
    }
    const detected = await detection;
    expect(detected.status).toBe(200);
    const clients = (detected.value as { clients: Array<{ id: string; warnings?: string[] }> }).clients;
    expect(clients.map((client) => client.id)).toEqual(['claude-desktop', 'codex-desktop']);
    expect(clients[0].warnings).toBeUndefined();
    expect(clients[1].warnings).toEqual([notRegular]);
    if (preview) {
      const refused = await preview;
      expect(refused.status).toBe(400);
      expect(refused.value).toMatchObject({ code: 'toolOperationFailed', message: notRegular });
    }

    expect(await invoke(f, 'app_version')).toEqual({ status: 200, value: '2.1.35' });
  });

  it('config.toml as a folder: the page names the file and what is wrong with it, in its language', async (context) => {
    const f = await start(context);
    if (!f) return;
    replaceConfigToml(f, (config) => mkdirSync(config));
    await f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
    mkdirSync(resultsFolder, { recursive: true });

    const english = await openPage(f, 'en');
    const card = english.getByTestId('client-card-codex-desktop');
    await expect.poll(() => card.innerText(), { timeout: 15_000 }).toContain('~/.codex/config.toml is a folder, not a file');
    expect(await english.getByTestId('client-card-claude-desktop').innerText()).not.toContain('is a folder');
    await card.locator('.vp-alert-warning').scrollIntoViewIfNeeded();
    await english.screenshot({ path: join(resultsFolder, 'client-file-folder-card.png') });

    if (f.tls) {
      await english.getByTestId('configure-codex-desktop').click();
      const dialog = english.getByTestId('configure-dialog');
      await dialog.getByTestId('dialog-key').selectOption('102');
      const modelSelect = dialog.getByTestId('model-select-codex-desktop');
      await expect.poll(() => modelSelect.isEnabled(), { timeout: 15_000 }).toBe(true);
      await modelSelect.selectOption('gpt-5-codex');
      await dialog.getByTestId('make-preview').click();
      await expect.poll(() => dialog.getByTestId('configure-error').innerText(), { timeout: 15_000 }).toBe('Could not make the configuration preview: ~/.codex/config.toml is a folder, not a file');
      await english.screenshot({ path: join(resultsFolder, 'client-file-folder-preview.png') });
    }

    const settings = await openPage(f, 'en');
    await settings.locator('.vp-nav [data-route="settings"]').click();
    const warnings = settings.getByTestId('purify-warnings');
    await expect
      .poll(() => warnings.innerText(), { timeout: 15_000 })
      .toContain('Codex was skipped: ~/.codex/config.toml could not be read.\n~/.codex/config.toml is a folder, not a file');
    // A place the scan could not read is no proof of a clean environment: the note says which were read.
    const panel = await settings.getByTestId('purify-panel').innerText();
    expect(panel).toContain('Not checked: Codex; see the scan warnings.');
    expect(panel).not.toContain('Checked Claude Desktop, Codex and CC Switch');
    await warnings.scrollIntoViewIfNeeded();
    await settings.screenshot({ path: join(resultsFolder, 'client-file-folder-purify.png') });

    const chinese = await openPage(f, 'zh-CN');
    const chineseCard = chinese.getByTestId('client-card-codex-desktop');
    await expect.poll(() => chineseCard.innerText(), { timeout: 15_000 }).toContain('~/.codex/config.toml 是文件夹，不是文件');
    await chineseCard.locator('.vp-alert-warning').scrollIntoViewIfNeeded();
    await chinese.screenshot({ path: join(resultsFolder, 'client-file-folder-card-zh-CN.png') });
  });
});

async function openPage(f: DesktopFixture, language: string): Promise<Page> {
  const context = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
  const page = await context.newPage();
  await page.goto(f.program.url);
  await page.locator('.vp-nav [data-route="clients"]').click();
  return page;
}
