// Claude Desktop on a home laid out the way its Linux build lays it out: its own settings in
// ~/.config/Claude, its gateway library in ~/.config/Claude-3p. Quick configure switches it to the
// gateway mode keeping the user's settings, a backup restore puts everything back; and an apply the
// previous run left unfinished is rolled back at the next start and the page says so; one whose
// backup names a file outside the client is refused whole, and the page says that. The real
// page in Chromium, the real program behind it, the scripted relay behind that.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutDesktopClients, type ClientInstalls } from './support/clientInstalls';
import { journeyHooks } from './support/journeyHooks';
import { openEnglishPage, quickConfigureClaude, restoreThePreApplyBackup, signIn } from './support/journeyPage';
import { startDesktopFixture, type DesktopFixture } from './support/desktopFixture';
import { resultsFolder } from './support/paths';
import { cannotRunHere, noPrivateHosts } from './support/skips';

const session = journeyHooks();

const managedProfileName = '00000000-0000-4000-8000-000000f0a001.json';
// What Claude Desktop's Linux build leaves in its settings after some use, as it writes them.
const usersSettings = `${JSON.stringify(
  { globalShortcut: 'Ctrl+Alt+Space', mcpServers: { docs: { command: 'docs-server', args: ['--stdio'] } } },
  null,
  2,
)}\n`;

const openPage = (f: DesktopFixture) => openEnglishPage(session, f);

/**
 * The program on a home with Claude Desktop's settings in place, signed in and quick-configured for
 * Claude Desktop; null (the test skipped) where none can run.
 */
async function startOnLinuxHome(
  context: TestContext,
): Promise<{ f: DesktopFixture; installs: ClientInstalls; library: string; page: Page } | null> {
  const started = await startDesktopFixture();
  if ('skipped' in started) return cannotRunHere(context, started.skipped);
  session.fixture = started.fixture;
  const f = session.fixture;
  if (!f.tls) return cannotRunHere(context, noPrivateHosts);
  const installs = layOutDesktopClients(f.home);
  writeFileSync(installs.claudeDesktopConfig, usersSettings);
  const page = await openPage(f);
  await signIn(page);
  await quickConfigureClaude(page);
  return { f, installs, library: join(f.home, '.config', 'Claude-3p', 'configLibrary'), page };
}

const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

const digestOf = (path: string) => (existsSync(path) ? createHash('sha256').update(readFileSync(path)).digest('hex') : null);

/**
 * As the program leaves things when it is killed between the first and the last file of an apply:
 * its intent still recorded, naming the pre-apply backup it made just before, with what the apply
 * changed in each file logged ahead of its write (the digests of what it read and of what it left).
 */
function leaveUnfinishedApply(f: DesktopFixture, files: string[]): { appData: string; backup: string } {
  const appData = join(f.home, '.config', 'cloud.tessaro.varnelai');
  const backup = readdirSync(join(appData, 'backups')).find((name) => name.startsWith('claude-desktop-') && name.endsWith('-pre-apply'));
  expect(backup).toBeDefined();
  const folder = join(appData, 'backups', backup as string);
  const copies = (readJson(join(folder, 'manifest.json')) as { files: { target: string; backupName: string }[] }).files;
  const changes: Record<string, unknown> = {};
  for (const file of files) {
    const copy = copies.find((saved) => saved.target === file);
    const was = copy ? digestOf(join(folder, copy.backupName)) : null;
    const left = digestOf(file);
    changes[file] = { was, file: was === left ? { changed: false } : { changed: true, left } };
  }
  writeFileSync(
    join(appData, 'client-write-intent.json'),
    JSON.stringify({ operation: 'apply', backupIds: [backup], source: '', files, changes, codexHome: join(f.home, '.codex') }, null, 2),
    { mode: 0o600 },
  );
  return { appData, backup: backup as string };
}

/** The restarted program's page, signed in, once it shows what the start-up recovery did. */
async function recoveryNoticeAfterRestart(f: DesktopFixture): Promise<{ again: Page; notice: Locator }> {
  const again = await openPage(f);
  await again.getByTestId('overview-view').or(again.getByTestId('signin-view')).first().waitFor({ timeout: 15_000 });
  if (await again.getByTestId('signin-view').isVisible()) await signIn(again);
  const notice = again.getByTestId('client-recovery-notice');
  await notice.waitFor({ timeout: 15_000 });
  return { again, notice };
}

describe('Claude Desktop on a Linux home', () => {
  it('switches to the gateway keeping the user’s settings, and a restore puts it all back', async (context) => {
    const home = await startOnLinuxHome(context);
    if (!home) return;
    const { f, installs, library, page } = home;

    const settings = readJson(installs.claudeDesktopConfig);
    expect(settings.deploymentMode).toBe('3p');
    expect(settings.disableDeploymentModeChooser).toBe(true);
    expect(settings.globalShortcut).toBe('Ctrl+Alt+Space');
    expect(settings.mcpServers).toEqual({ docs: { command: 'docs-server', args: ['--stdio'] } });
    const profile = readJson(join(library, managedProfileName));
    expect(profile.inferenceProvider).toBe('gateway');
    const meta = readJson(join(library, '_meta.json'));
    expect(meta.appliedId).toBe(managedProfileName.replace('.json', ''));
    expect(meta.platform).toBe('linux');
    for (const folder of ['Claude', 'Claude-3p']) expect(existsSync(join(f.home, '.local', 'share', folder))).toBe(false);
    mkdirSync(resultsFolder, { recursive: true });
    await page.screenshot({ path: join(resultsFolder, 'claude-desktop-configured.png') });

    await restoreThePreApplyBackup(page);
    expect(readFileSync(installs.claudeDesktopConfig, 'utf8')).toBe(usersSettings);
    expect(existsSync(join(library, managedProfileName))).toBe(false);
    expect(existsSync(join(library, '_meta.json'))).toBe(false);
  });

  it('rolls back at the next start an apply that the previous run left unfinished, and says so', async (context) => {
    const home = await startOnLinuxHome(context);
    if (!home) return;
    const { f, installs, library, page } = home;
    await page.context().close();

    const { appData } = leaveUnfinishedApply(f, [join(library, managedProfileName), join(library, '_meta.json'), installs.claudeDesktopConfig]);
    await f.restartProgram();

    expect(readFileSync(installs.claudeDesktopConfig, 'utf8')).toBe(usersSettings);
    expect(existsSync(join(library, managedProfileName))).toBe(false);
    expect(existsSync(join(appData, 'client-write-intent.json'))).toBe(false);

    const { again, notice } = await recoveryNoticeAfterRestart(f);
    expect(await notice.innerText()).toContain('The files are back as they were before that change');
    await again.screenshot({ path: join(resultsFolder, 'client-recovery-notice.png') });
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await notice.waitFor({ state: 'detached' });
    await expect.poll(() => again.getByTestId('overview-state-claude-desktop').innerText(), { timeout: 15_000 }).toBe('Not configured');
  });

  it('refuses at the next start an unfinished apply whose backup names a file outside the client, and says so', async (context) => {
    const home = await startOnLinuxHome(context);
    if (!home) return;
    const { f, installs, library, page } = home;
    await page.context().close();

    // The backup's manifest, edited to name the user's SSH keys, and an intent naming them too.
    const keys = join(f.home, '.ssh', 'authorized_keys');
    const { appData, backup } = leaveUnfinishedApply(f, [join(library, managedProfileName), installs.claudeDesktopConfig, keys]);
    mkdirSync(join(f.home, '.ssh'), { recursive: true });
    writeFileSync(keys, 'ssh-ed25519 AAAA mine\n');
    const folder = join(appData, 'backups', backup);
    const manifest = readJson(join(folder, 'manifest.json')) as { files: { target: string; backupName: string }[] };
    manifest.files.push({ target: keys, backupName: '9-authorized_keys' });
    writeFileSync(join(folder, '9-authorized_keys'), 'ssh-ed25519 AAAA someone-else\n');
    writeFileSync(join(folder, 'manifest.json'), JSON.stringify(manifest, null, 2));
    await f.restartProgram();

    expect(readFileSync(keys, 'utf8')).toBe('ssh-ed25519 AAAA mine\n');
    expect(existsSync(join(library, managedProfileName))).toBe(true);
    expect(existsSync(join(appData, 'client-write-intent.json'))).toBe(false);
    expect(readdirSync(appData).some((name) => name.startsWith('client-write-intent.json.rejected-'))).toBe(true);

    const { again, notice } = await recoveryNoticeAfterRestart(f);
    const text = await notice.innerText();
    expect(text).toContain('An unfinished change was found and left alone');
    expect(text).toContain('names a file that is not a client configuration. No file was changed');
    expect(text).toContain(`The file it names: ${keys}`);
    expect(text).toContain('client-write-intent.json.rejected-');
    await again.screenshot({ path: join(resultsFolder, 'client-recovery-refused.png') });
  });
});
