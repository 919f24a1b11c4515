// Journeys through the settings page's model sync card, the configuration backups page and the
// Codex history page: the real page in Chromium, the real program behind it, files laid out in the
// program's temporary HOME, the scripted relay behind the program.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { type DesktopFixture } from './support/desktopFixture';
import { readScenario } from './support/fakeRelay';
import { cannotRunHere } from './support/skips';
import { sqlite } from './support/localFiles';

const session = journeyHooks();

const profileKey = 'sk-model-sync-journey-0001';
const managedProfileId = '00000000-0000-4000-8000-000000f0a001';

/** The standard relay with one newer Sonnet and a key text the journeys can sign gateway calls with. */
function scenarioWithNewerSonnet(): Record<string, unknown> {
  const scenario = readScenario('standard') as {
    users: Array<{ email: string; keys: Array<Record<string, unknown>> }>;
    models: Array<Record<string, unknown>>;
    agentDirectories: Record<string, { models: Array<Record<string, unknown>> }>;
  };
  const ada = scenario.users.find((user) => user.email === 'ada@example.test')!;
  ada.keys[0].key = profileKey;
  scenario.models.push({ id: 'claude-sonnet-4-6', object: 'model', owned_by: 'anthropic', display_name: 'Claude Sonnet 4.6' });
  const claude = scenario.agentDirectories['claude-desktop'].models;
  claude.push({ ...claude[0], model_id: 'claude-sonnet-4-6', display_name: 'Claude Sonnet 4.6', release_date: '2026-02-01' });
  return scenario;
}

const start = (context: TestContext, scenario?: object) =>
  startJourneyFixture(session, context, scenario ? { scenario } : {});

async function signedInPage(f: DesktopFixture): Promise<Page> {
  const context = await session.browser.newContext({ viewport: { width: 1180, height: 860 } });
  await context.addInitScript(() => window.localStorage.setItem('glenvar-language', 'en'));
  const page = await context.newPage();
  await page.goto(f.program.url);
  await page.getByTestId('signin-tab-password').click();
  await page.getByTestId('signin-email').fill('ada@example.test');
  await page.getByTestId('signin-password').fill('correct-horse-7');
  await page.getByTestId('signin-submit').click();
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  return page;
}

const sidebar = (page: Page, name: string) => page.locator('.vp-sidebar').getByRole('button', { name, exact: true });

function writeFile(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

function gatewayBase(f: DesktopFixture): string {
  return f.relay.addresses.gateway;
}

/** The program's own Claude Desktop profile, marked applied, on the given models. */
function layOutManagedProfile(f: DesktopFixture): string {
  const library = join(f.home, '.config', 'Claude-3p', 'configLibrary');
  const profile = join(library, `${managedProfileId}.json`);
  const entry = (name: string, family: string) => ({
    name,
    labelOverride: name,
    anthropicFamilyTier: family,
    isFamilyDefault: true,
    supports1m: false,
  });
  writeFile(
    profile,
    JSON.stringify(
      {
        inferenceProvider: 'gateway',
        inferenceGatewayBaseUrl: gatewayBase(f),
        inferenceGatewayApiKey: profileKey,
        inferenceModels: [
          entry('claude-sonnet-4-5', 'sonnet'),
          entry('claude-opus-4-1', 'opus'),
          entry('claude-haiku-4-5', 'haiku'),
          entry('claude-sonnet-4-5', 'fable'),
        ],
      },
      null,
      2,
    ),
  );
  writeFile(join(library, '_meta.json'), JSON.stringify({ appliedId: managedProfileId, entries: [] }));
  return profile;
}

describe('model sync card', () => {
  it('saves a pinned slot and switching off, and a pull now moves the unpinned slot', async (context) => {
    const f = await start(context, scenarioWithNewerSonnet());
    if (!f) return;
    const page = await signedInPage(f);
    await sidebar(page, 'Settings').click();
    const panel = page.getByTestId('model-sync-panel');
    const status = panel.getByTestId('model-sync-status');
    // The round the program runs as it starts has found nothing to update: only then is the managed
    // profile laid out, so that the pull below is the one that moves its slot.
    await expect
      .poll(() => status.innerText(), { timeout: 15_000 })
      .toContain('There is no Claude configuration written by VarnelAI to update');
    const profile = layOutManagedProfile(f);

    // Pin opus: saved to the settings file, and the card shows it from the reply.
    await panel.getByLabel('Opus').click();
    await expect.poll(() => status.innerText()).toContain('On; pinned slots keep their model');
    const settingsFile = join(f.home, '.config', 'cloud.tessaro.varnelai', 'model-sync.json');
    expect(JSON.parse(readFileSync(settingsFile, 'utf8'))).toEqual({ enabled: true, pinnedSlots: ['opus'] });

    // Switched off: the pins and the pull are locked.
    await panel.getByLabel('Update the managed model configuration automatically').click();
    await expect.poll(() => status.innerText()).toContain('Off; the current models stay');
    expect(JSON.parse(readFileSync(settingsFile, 'utf8'))).toEqual({ enabled: false, pinnedSlots: ['opus'] });
    expect(await panel.getByRole('button', { name: 'Fetch now' }).isDisabled()).toBe(true);
    expect(await panel.getByLabel('Sonnet').isDisabled()).toBe(true);

    await panel.getByLabel('Update the managed model configuration automatically').click();
    await expect.poll(() => panel.getByRole('button', { name: 'Fetch now' }).isDisabled()).toBe(false);
    await panel.getByRole('button', { name: 'Fetch now' }).click();
    const written = () => JSON.parse(readFileSync(profile, 'utf8')) as { inferenceModels: Array<{ name: string }> };
    if (f.tls) {
      // The program's gateway is the relay's own host: the sync may send the profile's key there.
      await expect.poll(() => status.innerText(), { timeout: 15_000 }).toContain('The model configuration was updated');
      expect(await status.innerText()).toContain('sonnet: claude-sonnet-4-5 → claude-sonnet-4-6');
      expect(await status.innerText()).toContain('Last updated: ');
      expect(written().inferenceModels.map((model) => model.name)).toEqual([
        'claude-sonnet-4-6',
        'claude-opus-4-1',
        'claude-haiku-4-5',
        'claude-sonnet-4-5',
      ]);
    } else {
      // A gateway on a loopback address is not the relay's: no key leaves, nothing is written.
      await expect.poll(() => status.innerText(), { timeout: 15_000 }).toContain('Fetching the models or writing them safely failed');
      expect(written().inferenceModels[0].name).toBe('claude-sonnet-4-5');
    }
    if (process.env.VARNEL_KEEP_SCREENSHOTS) writeFileSync(process.env.VARNEL_KEEP_SCREENSHOTS + '/model-sync.png', await page.screenshot());
  });
});

describe('configuration backups page', () => {
  it('lists the backup an apply made and restores it from the page', async (context) => {
    const f = await start(context);
    if (!f) return;
    const page = await signedInPage(f);
    const codexHome = join(f.home, '.codex');
    const config = join(codexHome, 'config.toml');
    const original = 'model = "gpt-4.1"\napproval_policy = "never"\n';
    writeFile(config, original);

    // A configuration applied through the commands, as the clients page does.
    const preview = await f.invoke<{ id: string }>('preview_client_config', {
      request: { clientId: 'codex-desktop', model: 'gpt-5-codex', keyId: 102 },
    });
    await f.invoke('apply_client_configs', { request: { previewIds: [preview.id] } });
    expect(readFileSync(config, 'utf8')).not.toBe(original);

    await sidebar(page, 'Backups').click();
    const rows = page.getByTestId('backup-row');
    await expect.poll(() => rows.count()).toBe(1);
    expect(await rows.first().innerText()).toContain('pre-apply');
    await rows.first().getByTestId('backup-restore').click();
    await page.getByTestId('backup-restore-dialog-confirm').click();
    await expect
      .poll(() => page.locator('.vp-toast').allInnerTexts())
      .toEqual(expect.arrayContaining([expect.stringMatching(/^Configuration backup restored\. The files it replaced are kept in the safety backup of .+\.$/)]));
    expect(readFileSync(config, 'utf8')).toBe(original);
    // The restore's own safety backup is listed after the reload, newest first.
    await expect.poll(() => rows.count()).toBe(2);
    expect(await rows.first().innerText()).toContain('restore-safety');
    if (process.env.VARNEL_KEEP_SCREENSHOTS) writeFileSync(process.env.VARNEL_KEEP_SCREENSHOTS + '/backups.png', await page.screenshot());
  });
});

function threadProviders(database: string): string {
  const run = spawnSync('sqlite3', ['-readonly', database, 'SELECT id || "=" || model_provider FROM threads ORDER BY id'], {
    encoding: 'utf8',
    timeout: 10_000,
  });
  return run.stdout.trim();
}

/** A small Codex home whose history was written under another provider than the one configured now. */
function layOutCodexHome(home: string): Record<string, string> {
  writeFile(join(home, 'config.toml'), 'model = "gpt-5"\nmodel_provider = "morvale"\n\n[model_providers.morvale]\nname = "Morvale"\nbase_url = "https://relay.example/v1"\n');
  const ids = ['0199a1b2-0000-7000-8000-000000000001', '0199a1b2-0000-7000-8000-000000000002'];
  const rollouts: Record<string, string> = {};
  for (const id of ids) {
    const relative = `sessions/2025/09/30/rollout-2025-09-30T08-12-44-${id}.jsonl`;
    const meta = {
      timestamp: '2025-09-30T08:12:44.101Z',
      type: 'session_meta',
      payload: { id, timestamp: '2025-09-30T08:12:44.098Z', cwd: '/home/user/projects/app', originator: 'codex_cli_rs', cli_version: '0.46.0', instructions: null, source: 'cli', model_provider: 'openai' },
    };
    const line = { timestamp: '2025-09-30T08:13:00.000Z', type: 'response_item', payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: `answer of ${id}` }] } };
    const text = `${JSON.stringify(meta)}\n${JSON.stringify(line)}\n`;
    writeFile(join(home, relative), text);
    rollouts[relative] = text;
  }
  const rows = ids
    .map((id) => `INSERT INTO threads VALUES ('${id}', 'sessions/2025/09/30/rollout-${id}.jsonl', 1727683964, 1727684000, 'cli', 'openai', '/home/user/projects/app', 'Fix the build', 1);`)
    .join('\n');
  for (const name of ['state_5.sqlite', 'history.sqlite']) {
    sqlite(
      join(home, name),
      `CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, source TEXT, model_provider TEXT, cwd TEXT, title TEXT, has_user_event INTEGER);\n${rows}\n`,
    );
  }
  return rollouts;
}

function readRollouts(home: string, relatives: string[]): Record<string, string> {
  return Object.fromEntries(relatives.map((relative) => [relative, readFileSync(join(home, relative), 'utf8')]));
}

describe('Codex history page', () => {
  it('inspects, synchronizes under the configured provider with a backup, and restores that backup', async (context) => {
    const f = await start(context);
    if (!f) return;
    const codexHome = join(f.home, '.codex');
    const rollouts = layOutCodexHome(codexHome);
    const relatives = Object.keys(rollouts);
    const page = await signedInPage(f);
    await sidebar(page, 'Codex history').click();

    await page.getByRole('button', { name: 'Inspect history', exact: true }).click();
    const diagnostics = page.getByTestId('history-diagnostics');
    await expect.poll(() => diagnostics.innerText(), { timeout: 15_000 }).toContain('morvale');
    // The rows and files still under the earlier provider are listed beside the current one.
    expect(await page.locator('[data-view="codex"], body').first().innerText()).toContain('openai');
    expect(readRollouts(codexHome, relatives)).toEqual(rollouts);

    await page.getByRole('button', { name: 'Synchronize history', exact: true }).click();
    await page.getByTestId('history-sync-dialog-confirm').click();
    const result = page.getByTestId('history-result');
    await expect.poll(() => result.innerText(), { timeout: 30_000 }).toContain('Historical sessions synchronized.');
    expect(threadProviders(join(codexHome, 'state_5.sqlite'))).toContain('=morvale');
    expect(threadProviders(join(codexHome, 'state_5.sqlite'))).not.toContain('=openai');
    for (const relative of relatives) expect(readFileSync(join(codexHome, relative), 'utf8')).toContain('"model_provider":"morvale"');
    // Named under the home folder, as every path the page shows.
    expect(await result.innerText()).toContain('~/.codex/backups_state');

    const backups = page.getByTestId('history-backups');
    await expect.poll(() => backups.getByRole('button', { name: 'Restore', exact: true }).count()).toBe(1);
    if (process.env.VARNEL_KEEP_SCREENSHOTS) writeFileSync(process.env.VARNEL_KEEP_SCREENSHOTS + '/history.png', await page.screenshot({ fullPage: true }));
    await backups.getByRole('button', { name: 'Restore', exact: true }).click();
    await page.getByTestId('history-restore-dialog-confirm').click();
    // Reading a database while the restore runs would hold it open, and the restore refuses while any
    // program does: the page says when it is done.
    await expect.poll(() => page.getByTestId('history-result-status').innerText(), { timeout: 30_000 }).toBe('Backup restored');
    expect(threadProviders(join(codexHome, 'state_5.sqlite'))).not.toContain('=morvale');
    await expect.poll(() => readRollouts(codexHome, relatives), { timeout: 30_000 }).toEqual(rollouts);
    expect(threadProviders(join(codexHome, 'history.sqlite'))).not.toContain('=morvale');
    expect(readdirSync(join(codexHome, 'backups_state')).length).toBeGreaterThan(0);
    if (process.env.VARNEL_KEEP_SCREENSHOTS) writeFileSync(process.env.VARNEL_KEEP_SCREENSHOTS + '/history-restored.png', await page.screenshot());
  });

  it('finishes a sync that was killed between the two databases at the next start, and says so on the page', async (context) => {
    const child = process.env.VARNEL_BINARY ? join(dirname(process.env.VARNEL_BINARY), 'tests/codex_sync/history_crash_child') : '';
    if (!existsSync(child)) return cannotRunHere(context, `no crash child at ${child}`);
    const f = await start(context);
    if (!f) return;
    const codexHome = join(f.home, '.codex');
    const rollouts = layOutCodexHome(codexHome);
    // The machine loses the program after the first database is rewritten and before the second.
    const killed = spawnSync(child, ['sync', codexHome, 'database', '2'], { timeout: 30_000 });
    expect(killed.signal).toBe('SIGKILL');
    expect(threadProviders(join(codexHome, 'state_5.sqlite'))).not.toContain('=openai');
    expect(threadProviders(join(codexHome, 'history.sqlite'))).not.toContain('=morvale');

    await f.restartProgram();
    const page = await signedInPage(f);
    await sidebar(page, 'Codex history').click();
    const notices = page.getByTestId('history-notices');
    await expect.poll(() => notices.innerText(), { timeout: 15_000 }).toContain('An interrupted history sync was finished');
    expect(await notices.innerText()).toContain('every conversation now names morvale');
    for (const name of ['state_5.sqlite', 'history.sqlite']) {
      expect(threadProviders(join(codexHome, name))).toContain('=morvale');
      expect(threadProviders(join(codexHome, name))).not.toContain('=openai');
    }
    for (const relative of Object.keys(rollouts)) {
      expect(readFileSync(join(codexHome, relative), 'utf8')).toContain('"model_provider":"morvale"');
    }
    expect(existsSync(join(codexHome, 'tmp', 'provider-sync-run.json'))).toBe(false);
    if (process.env.VARNEL_KEEP_SCREENSHOTS) writeFileSync(process.env.VARNEL_KEEP_SCREENSHOTS + '/history-interrupted.png', await page.screenshot());

    // The one backup it made gives back the history from before it.
    const backups = page.getByTestId('history-backups');
    await expect.poll(() => backups.getByRole('button', { name: 'Restore', exact: true }).count()).toBe(1);
    await backups.getByRole('button', { name: 'Restore', exact: true }).click();
    await page.getByTestId('history-restore-dialog-confirm').click();
    await expect.poll(() => page.getByTestId('history-result-status').innerText(), { timeout: 30_000 }).toBe('Backup restored');
    expect(threadProviders(join(codexHome, 'history.sqlite'))).not.toContain('=morvale');
    expect(threadProviders(join(codexHome, 'state_5.sqlite'))).not.toContain('=morvale');
    expect(readRollouts(codexHome, Object.keys(rollouts))).toEqual(rollouts);
  });
});
