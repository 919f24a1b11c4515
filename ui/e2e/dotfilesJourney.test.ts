// A home whose client files are symbolic links into a dotfiles folder, as dotfile managers lay
// them out: ~/.codex/config.toml a relative link, ~/.config/Claude/claude_desktop_config.json an
// absolute one. Configuring both clients from the window writes through the links, and restoring
// the two backups from the backups page gives back the dotfiles' exact bytes and modes, with the
// links still links; a link to a file that is not there is not written. The real page in
// Chromium, the real program behind it, the scripted relay behind that.
import { chmodSync, existsSync, lstatSync, mkdirSync, readFileSync, readlinkSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { layOutDesktopClients } from './support/clientInstalls';
import { journeyHooks } from './support/journeyHooks';
import { chooseCodexKeyAndModel, openEnglishPage, quickConfigureClaude, signIn } from './support/journeyPage';
import { startDesktopFixture } from './support/desktopFixture';
import { resultsFolder } from './support/paths';
import { cannotRunHere, noPrivateHosts } from './support/skips';

const session = journeyHooks();

const codexDotfile = '# From my dotfiles: keep this note.\nmodel = "o4-mini"  # the quick one\napproval_policy = "never"\n';
const claudeDotfile = `${JSON.stringify({ globalShortcut: 'Ctrl+Alt+Space' }, null, 2)}\n`;

interface LinkedFile {
  link: string;
  named: string;
  dotfile: string;
  bytes: string;
}

/** Makes `link` name `dotfile` (through `named`, the text the link holds), the dotfile holding `bytes` with mode 0644. */
function linkIntoDotfiles(link: string, named: string, dotfile: string, bytes: string): LinkedFile {
  mkdirSync(join(dotfile, '..'), { recursive: true });
  writeFileSync(dotfile, bytes);
  chmodSync(dotfile, 0o644);
  mkdirSync(join(link, '..'), { recursive: true });
  rmSync(link, { force: true });
  symlinkSync(named, link);
  return { link, named, dotfile, bytes };
}

function expectStillLinked(file: LinkedFile): void {
  expect(lstatSync(file.link).isSymbolicLink()).toBe(true);
  expect(readlinkSync(file.link)).toBe(file.named);
}

const modeOf = (path: string) => statSync(path).mode & 0o777;

async function configureCodex(page: Page): Promise<void> {
  const dialog = await chooseCodexKeyAndModel(page);
  await dialog.getByTestId('make-preview').click();
  const configFile = dialog.getByTestId('preview-file').filter({ hasText: 'config.toml' });
  await configFile.waitFor({ timeout: 15_000 });
  // The linked file is the one written, and it holds the key from now on.
  expect(await configFile.innerText()).toContain('made private');
  expect(await configFile.innerText()).not.toContain('link to a file that does not exist');
  await dialog.getByTestId('apply-preview').click();
  await dialog.waitFor({ state: 'detached', timeout: 15_000 });
  await expect.poll(() => page.getByTestId('client-card-codex-desktop').innerText(), { timeout: 15_000 }).toContain('gpt-5-codex');
}

/** Restores, from the backups page, the pre-apply backup of one client, and waits for its safety backup to be listed. */
async function restorePreApplyBackupOf(page: Page, clientId: string): Promise<void> {
  await page.locator('.vp-nav [data-route="backup"]').click();
  const rowsOf = (reason: string) => page.locator(`[data-testid="backup-row"][data-backup-id^="${clientId}-"][data-backup-id$="-${reason}"]`);
  await expect.poll(() => rowsOf('pre-apply').count(), { timeout: 15_000 }).toBe(1);
  await rowsOf('pre-apply').getByTestId('backup-restore').click();
  await page.getByTestId('backup-restore-dialog-confirm').click();
  await expect
    .poll(() => page.locator('.vp-toast').allInnerTexts())
    .toEqual(expect.arrayContaining([expect.stringMatching(/^Configuration backup restored\. The files it replaced are kept in the safety backup of .+\.$/)]));
  await expect.poll(() => rowsOf('restore-safety').count(), { timeout: 15_000 }).toBe(1);
}

describe('client files linked into a dotfiles folder', () => {
  it('configures both clients through the links, and the restores give back the bytes and modes', async (context) => {
    const started = await startDesktopFixture();
    if ('skipped' in started) return cannotRunHere(context, started.skipped);
    session.fixture = started.fixture;
    const f = session.fixture;
    // The agent directories come from the model gateway, which the program reaches only over trusted TLS.
    if (!f.tls) return cannotRunHere(context, noPrivateHosts);

    const installs = layOutDesktopClients(f.home);
    const dotfiles = join(f.home, 'dotfiles');
    const codex = linkIntoDotfiles(installs.codexConfig, '../dotfiles/codex/config.toml', join(dotfiles, 'codex', 'config.toml'), codexDotfile);
    const claudeTarget = join(dotfiles, 'claude', 'claude_desktop_config.json');
    const claude = linkIntoDotfiles(installs.claudeDesktopConfig, claudeTarget, claudeTarget, claudeDotfile);

    const page = await openEnglishPage(session, f);
    await signIn(page);
    await quickConfigureClaude(page);
    await configureCodex(page);

    for (const file of [codex, claude]) expectStillLinked(file);
    const endpoints = await f.invoke<{ gateway_base: string }>('get_endpoints');
    const codexWritten = readFileSync(codex.dotfile, 'utf8');
    expect(codexWritten.startsWith('# From my dotfiles: keep this note.\nmodel = "gpt-5-codex"  # the quick one\n')).toBe(true);
    expect(codexWritten).toContain(new URL(endpoints.gateway_base).host);
    expect(modeOf(codex.dotfile)).toBe(0o600);
    const claudeWritten = JSON.parse(readFileSync(claude.dotfile, 'utf8')) as Record<string, unknown>;
    expect(claudeWritten).toMatchObject({ globalShortcut: 'Ctrl+Alt+Space', deploymentMode: '3p', disableDeploymentModeChooser: true });
    expect(modeOf(claude.dotfile)).toBe(0o644);
    mkdirSync(resultsFolder, { recursive: true });
    await page.screenshot({ path: join(resultsFolder, 'dotfiles-configured.png') });

    await restorePreApplyBackupOf(page, 'codex-desktop');
    await restorePreApplyBackupOf(page, 'claude-desktop');
    for (const file of [codex, claude]) {
      expectStillLinked(file);
      expect(readFileSync(file.dotfile, 'utf8')).toBe(file.bytes);
      expect(modeOf(file.dotfile)).toBe(0o644);
    }
    await page.screenshot({ path: join(resultsFolder, 'dotfiles-restored.png') });

    // auth.json linked into the dotfiles too, where that file is not checked out: the preview says
    // so, and the apply writes nothing, through the link or in its place.
    const authLink = join(f.home, '.codex', 'auth.json');
    symlinkSync('../dotfiles/codex/auth.json', authLink);
    await page.locator('.vp-nav-item', { hasText: 'Clients' }).click();
    await page.getByTestId('configure-codex-desktop').click();
    const dialog = page.getByTestId('configure-dialog');
    await dialog.getByTestId('dialog-key').selectOption('102');
    await expect.poll(() => dialog.getByTestId('model-select-codex-desktop').isEnabled(), { timeout: 15_000 }).toBe(true);
    await dialog.getByTestId('model-select-codex-desktop').selectOption('gpt-5-codex');
    await dialog.getByTestId('make-preview').click();
    const authFile = dialog.getByTestId('preview-file').filter({ hasText: 'auth.json' });
    await authFile.waitFor({ timeout: 15_000 });
    expect(await authFile.innerText()).toContain('not written: it is a link to a file that does not exist');
    await dialog.getByTestId('apply-preview').click();
    const error = dialog.getByTestId('configure-error');
    await expect.poll(() => error.innerText(), { timeout: 15_000 }).toContain('~/.codex/auth.json is a link to a missing file: ~/.codex/../dotfiles/codex/auth.json');
    await page.screenshot({ path: join(resultsFolder, 'dotfiles-dangling-link.png') });
    expect(readlinkSync(authLink)).toBe('../dotfiles/codex/auth.json');
    expect(existsSync(join(dotfiles, 'codex', 'auth.json'))).toBe(false);
    expect(readFileSync(codex.dotfile, 'utf8')).toBe(codex.bytes);
  });
});
