// The environment purify and the Codex environment reset against the real program: a HOME laid
// out with another tool's entry in Claude Desktop's configuration library and a foreign Codex
// provider beside the program's own, cleaned from the settings page and reset and undone; one of
// two CC Switch providers cleaned and undone; and a clean HOME, where the card says what it checked.
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { type DesktopFixture } from './support/desktopFixture';
import { openRoute, openSmallPage, signInProgram } from './support/journeyPage';
import { resultsFolder } from './support/paths';
import { write } from './support/localFiles';

const session = journeyHooks();

const start = (context: TestContext) => startJourneyFixture(session, context);

interface TakenOverHome {
  library: string;
  codexConfig: string;
  userEnvironment: string;
  backups: string;
}

function layOutTakenOverHome(f: DesktopFixture): TakenOverHome {
  const library = join(f.home, '.config', 'Claude-3p', 'configLibrary');
  write(join(library, '_meta.json'), JSON.stringify({ appliedId: 'tk', entries: [{ id: 'tk', name: 'Takeover' }] }));
  write(join(library, 'tk.json'), '{"takeover":true}');
  const codexConfig = join(f.home, '.codex', 'config.toml');
  write(
    codexConfig,
    '# written by hand\nmodel_provider = "morvale"\nmodel = "gpt-test"\n\n' +
      `[model_providers.morvale]\nname = "relay"\nbase_url = "${f.relay.addresses.gateway}"\n\n` +
      '[model_providers.foreign]\nbase_url = "https://takeover.example.com/v1"\n',
  );
  const userEnvironment = join(f.home, '.config', 'environment.d', '50-openai.conf');
  write(userEnvironment, `# Codex through the relay\nOPENAI_BASE_URL="${f.relay.addresses.gateway}"\nOPENAI_MODEL=gpt-test\n`);
  return { library, codexConfig, userEnvironment, backups: join(f.home, '.config', 'cloud.tessaro.varnelai', 'backups') };
}

async function openSignedIn(f: DesktopFixture): Promise<Page> {
  const context = await session.browser.newContext({ viewport: { width: 1180, height: 760 } });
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

describe('environment purify and Codex reset', () => {
  it('scans from settings, removes only the selected finding after a backup, then resets Codex and undoes it', async (context) => {
    const f = await start(context);
    if (!f) return;
    const home = layOutTakenOverHome(f);
    const codexBefore = readFileSync(home.codexConfig, 'utf8');
    const environmentBefore = readFileSync(home.userEnvironment, 'utf8');
    const page = await openSignedIn(f);

    await page.locator('.vp-nav-item', { hasText: 'Settings' }).click();
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(2);
    expect(await page.getByTestId('purify-count').innerText()).toBe('2 items need attention');
    expect(await page.getByTestId('purify-clean').innerText()).toBe('Clean');

    // Keep the Codex provider: only the library entry is chosen.
    await page.getByTestId('purify-select-codex:provider:foreign').click();
    expect(await page.getByTestId('purify-clean').innerText()).toBe('Clean selected');
    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm').waitFor();
    expect(await page.getByTestId('purify-confirm').innerText()).toContain('The following 1 third-party');
    await page.getByTestId('purify-confirm-confirm').click();

    const backupLine = page.getByTestId('purify-backup-id');
    await backupLine.waitFor({ timeout: 15_000 });
    const backupId = (await backupLine.innerText()).replace(/^Backup:\s*/, '');
    expect(backupId).toMatch(/^purify-\d{14}/);
    // Told in the card, not in a toast over it.
    await expect.poll(() => page.getByTestId('purify-summary').innerText()).toBe('Cleanup finished, 1 item remaining.');
    expect(await page.locator('.vp-toast').count()).toBe(0);
    await expect.poll(() => findings.count()).toBe(1);
    expect(await findings.first().innerText()).toContain('takeover.example.com');
    await page.screenshot({ path: join(resultsFolder, 'purify-panel.png'), fullPage: true });

    expect(existsSync(join(home.library, 'tk.json'))).toBe(false);
    expect(readFileSync(home.codexConfig, 'utf8')).toBe(codexBefore);
    const manifest = JSON.parse(readFileSync(join(home.backups, backupId, 'manifest.json'), 'utf8'));
    expect(manifest.reason).toBe('pre-purify');
    const savedEntry = manifest.files.find((file: { target: string }) => file.target === join(home.library, 'tk.json'));
    expect(readFileSync(join(home.backups, backupId, savedEntry.backupName), 'utf8')).toBe('{"takeover":true}');

    // The backups page lists the cleanup's backup under its own name, with its creation time, and
    // offers its restore like any other.
    await page.locator('.vp-nav [data-route="backup"]').click();
    const purifyRow = page.locator(`[data-testid="backup-row"][data-backup-id="${backupId}"]`);
    await purifyRow.waitFor({ timeout: 15_000 });
    expect(await purifyRow.innerText()).toContain('Environment Cleanup');
    expect(await purifyRow.getByTestId('backup-restore').count()).toBe(1);
    expect(await page.getByTestId('backups-table').locator('th').allInnerTexts()).toContain('CREATED');

    // The reset, from the ChatGPT Desktop card, takes the program's own provider out of Codex.
    await page.locator('.vp-nav-item', { hasText: 'Clients' }).click();
    await page.getByTestId('reset-codex-desktop').click();
    await page.getByTestId('codex-reset-confirm-confirm').click();
    const results = page.getByTestId('codex-reset-result');
    await results.waitFor({ timeout: 15_000 });
    expect(await results.innerText()).toContain(home.codexConfig);
    await page.screenshot({ path: join(resultsFolder, 'codex-reset.png'), fullPage: true });
    expect(readFileSync(home.codexConfig, 'utf8')).not.toContain('morvale');
    expect(readFileSync(home.codexConfig, 'utf8')).toContain('takeover.example.com');
    const secure = f.relay.addresses.gateway.startsWith('https:');
    // Only variables for the program's own gateway are cleared, and only an https one is its own.
    expect(readFileSync(home.userEnvironment, 'utf8')).toBe(secure ? '# Codex through the relay\n' : environmentBefore);

    // The undo brings every byte back.
    await results.getByRole('button', { name: 'Undo reset' }).click();
    await page.getByTestId('codex-reset-undo-confirm').click();
    await results.waitFor({ state: 'hidden', timeout: 15_000 });
    expect(readFileSync(home.codexConfig, 'utf8')).toBe(codexBefore);
    if (secure) {
      // The saved values come back in the program's own file there.
      const own = readFileSync(join(dirname(home.userEnvironment), '90-varnelai-route.conf'), 'utf8');
      expect(own).toBe(`OPENAI_BASE_URL="${f.relay.addresses.gateway}"\nOPENAI_MODEL="gpt-test"\n`);
    }
    expect(readdirSync(home.backups).some((name) => name.includes('pre-reset'))).toBe(true);

    // The official sign-in restore acts on the client the filter shows, and the dialog lets the user pick.
    await page.locator('.vp-nav [data-route="backup"]').click();
    const officialCalls: unknown[] = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/invoke/restore_official_login')) officialCalls.push(request.postDataJSON());
    });
    await page.getByTestId('backups-filter').selectOption('codex-desktop');
    await page.getByTestId('backups-official').click();
    const officialDialog = page.getByTestId('official-login-dialog');
    await officialDialog.waitFor();
    expect(await officialDialog.innerText()).toContain('Restore official login for ChatGPT Desktop');
    expect(await officialDialog.getByTestId('official-login-client').inputValue()).toBe('codex-desktop');
    await page.getByTestId('official-login-dialog-confirm').click();
    await officialDialog.waitFor({ state: 'detached' });
    await expect.poll(() => officialCalls).toEqual([{ clientIds: ['codex-desktop'] }]);
    await page.getByTestId('backups-filter').selectOption('all');
    await page.getByTestId('backups-official').click();
    await officialDialog.getByTestId('official-login-client').selectOption('claude-desktop');
    expect(await officialDialog.innerText()).toContain('Restore official login for Claude Desktop');
    await page.getByTestId('official-login-dialog-cancel').click();
    expect(officialCalls).toHaveLength(1);
  });

  it('removes a foreign Codex provider and keeps every other byte the user wrote', async (context) => {
    const f = await start(context);
    if (!f) return;
    const codexConfig = join(f.home, '.codex', 'config.toml');
    const kept =
      '[model_providers.mine]   # my own account\nname = "Mine"\nbase_url = \'https://api.openai.com/v1\'\n\n';
    write(
      codexConfig,
      '\uFEFF# written by hand\nmodel_provider = \'foreign\'  # a tool switched this\n\n' +
        kept +
        '[model_providers."foreign"]\nbase_url = "https://takeover.example.com/v1"\n\n' +
        '[model_providers.foreign.http_headers]\nX-Tool = "1"\n\n' +
        '[profiles.slow]\nmodel = "o3"\n',
    );
    const page = await openSignedIn(f);
    await page.locator('.vp-nav-item', { hasText: 'Settings' }).click();
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(1);
    expect(await page.getByTestId('purify-rewrite-note').count()).toBe(0);
    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm').waitFor();
    expect(await page.getByTestId('purify-confirm-rewrite').count()).toBe(0);
    await page.getByTestId('purify-confirm-confirm').click();
    const report = page.getByTestId('purify-report');
    await report.waitFor({ timeout: 15_000 });
    expect(await report.innerText()).toContain('Providers removed: “foreign”');
    expect(await report.innerText()).not.toContain('written anew');
    await expect.poll(() => findings.count()).toBe(0);
    await page.screenshot({ path: join(resultsFolder, 'purify-codex-provider.png'), fullPage: true });
    expect(readFileSync(codexConfig, 'utf8')).toBe('\uFEFF# written by hand\n\n' + kept + '[profiles.slow]\nmodel = "o3"\n');
  });

  it('undoes a purify from the backups page: config.toml comes back byte for byte with its mode', async (context) => {
    const f = await start(context);
    if (!f) return;
    const library = join(f.home, '.config', 'Claude-3p', 'configLibrary');
    const meta = JSON.stringify({ appliedId: 'tk', entries: [{ id: 'tk', name: 'Takeover' }] });
    write(join(library, '_meta.json'), meta);
    write(join(library, 'tk.json'), '{"takeover":true}');
    const codexConfig = join(f.home, '.codex', 'config.toml');
    const written =
      '# written by hand\nmodel_provider = "foreign"  # a tool switched this\n\n' +
      '[model_providers.foreign]\nbase_url = "https://takeover.example.com/v1"\n\n[profiles.slow]\nmodel = "o3"\n';
    write(codexConfig, written);
    chmodSync(codexConfig, 0o640);
    const page = await openSignedIn(f);
    await page.setViewportSize({ width: 960, height: 640 });

    await page.locator('.vp-nav-item', { hasText: 'Settings' }).click();
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(2);
    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm-confirm').click();
    const backupLine = page.getByTestId('purify-backup-id');
    await backupLine.waitFor({ timeout: 15_000 });
    const backupId = (await backupLine.innerText()).replace(/^Backup:\s*/, '');
    await expect.poll(() => findings.count()).toBe(0);
    expect(readFileSync(codexConfig, 'utf8')).not.toContain('takeover.example.com');
    expect(existsSync(join(library, 'tk.json'))).toBe(false);
    // The card's promise: what it changed can be restored from the backups page.
    expect(await page.getByText('can be restored from Backups').count()).toBe(1);

    await page.locator('.vp-nav [data-route="backup"]').click();
    const purifyRow = page.locator(`[data-testid="backup-row"][data-backup-id="${backupId}"]`);
    await purifyRow.waitFor({ timeout: 15_000 });
    await purifyRow.getByTestId('backup-restore').click();
    const dialog = page.getByTestId('backup-restore-dialog');
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain(backupId);
    expect(await dialog.innerText()).toContain('Backup of the Environment Cleanup configuration');
    await page.screenshot({ path: join(resultsFolder, 'purify-restore-confirm.png') });
    await page.getByTestId('backup-restore-dialog-confirm').click();
    await expect
      .poll(() => page.locator('.vp-toast').allInnerTexts(), { timeout: 15_000 })
      .toEqual(expect.arrayContaining([expect.stringMatching(/^Configuration backup restored\. The files it replaced are kept in the safety backup of .+\.$/)]));

    expect(readFileSync(codexConfig, 'utf8')).toBe(written);
    expect(statSync(codexConfig).mode & 0o777).toBe(0o640);
    expect(readFileSync(join(library, 'tk.json'), 'utf8')).toBe('{"takeover":true}');
    expect(readFileSync(join(library, '_meta.json'), 'utf8')).toBe(meta);
    // The restore's own safety backup is listed, and it too belongs to the cleanup.
    const safetyRow = page.locator('[data-testid="backup-row"][data-backup-id^="purify-"][data-backup-id$="-restore-safety"]');
    await expect.poll(() => safetyRow.count(), { timeout: 15_000 }).toBe(1);
    expect(await safetyRow.innerText()).toContain('Environment Cleanup');
    await page.screenshot({ path: join(resultsFolder, 'purify-restored.png') });

    // What the cleanup removed is found again.
    await page.locator('.vp-nav-item', { hasText: 'Settings' }).click();
    await expect.poll(() => page.getByTestId('purify-finding').count(), { timeout: 15_000 }).toBe(2);
  });

  it('says on the finding and in the confirmation when a removal writes config.toml anew', async (context) => {
    const f = await start(context);
    if (!f) return;
    const codexConfig = join(f.home, '.codex', 'config.toml');
    // Providers inside one inline table: one cannot go without writing the table, and so the file.
    write(
      codexConfig,
      '# written by hand\nmodel_providers = { foreign = { name = "F", base_url = "https://takeover.example.com/v1" }, ' +
        'mine = { name = "Mine", base_url = "https://api.openai.com/v1" } }\n',
    );
    const page = await openSignedIn(f);
    await page.setViewportSize({ width: 960, height: 640 });
    await page.locator('.vp-nav-item', { hasText: 'Settings' }).click();
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(1);
    const note = findings.first().getByTestId('purify-rewrite-note');
    expect(await note.innerText()).toBe(
      'This file cannot be changed line by line: removing this item writes it anew as a whole, without its comments and with its keys reordered.',
    );
    await note.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(resultsFolder, 'purify-rewrite-note.png') });

    await page.getByTestId('purify-clean').click();
    const confirm = page.getByTestId('purify-confirm');
    await confirm.waitFor();
    expect(await confirm.getByTestId('purify-confirm-rewrite').innerText()).toBe(
      // The file is named as every card names it, under "~".
      '~/.codex/config.toml will be written anew as a whole: its comments will be lost and its keys reordered. The backup keeps the file as it is now.',
    );
    await page.screenshot({ path: join(resultsFolder, 'purify-confirm-rewrite.png') });
    // Nothing is written before the user confirms.
    await page.getByTestId('purify-confirm-cancel').click();
    await confirm.waitFor({ state: 'detached' });
    expect(readFileSync(codexConfig, 'utf8')).toContain('# written by hand');

    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm-confirm').click();
    const report = page.getByTestId('purify-report');
    await report.waitFor({ timeout: 15_000 });
    expect(await report.innerText()).toContain('config.toml written anew');
    await expect.poll(() => findings.count()).toBe(0);
    expect(readFileSync(codexConfig, 'utf8')).toBe(
      'model_providers = { mine = { base_url = "https://api.openai.com/v1", name = "Mine" } }\n',
    );
  });

  it('installs a client from the toolbox: the plan, the confirmation, the download page handed to the opener', async (context) => {
    const f = await start(context);
    if (!f) return;
    const page = await openSignedIn(f);
    await page.locator('.vp-nav-item', { hasText: 'Toolbox' }).click();
    const install = page.getByTestId('toolbox-install-claude-desktop');
    await install.waitFor({ timeout: 15_000 });
    await install.click();

    const confirm = page.getByTestId('toolbox-confirm');
    await confirm.waitFor();
    expect(await confirm.innerText()).toContain('This opens the official download page only.');
    const seen = f.opener.opened().length;
    await page.getByTestId('toolbox-confirm-confirm').click();
    expect(await f.opener.waitForOpened(seen)).toBe('https://claude.ai/download');
    const result = page.getByTestId('toolbox-result');
    await result.waitFor();
    expect(await result.innerText()).toContain('The official download page is open');
    await page.screenshot({ path: join(resultsFolder, 'toolbox.png'), fullPage: true });
  });
});

describe('the purify card on a clean HOME', () => {
  it.for([
    ['en', 'Checked Claude Desktop, Codex and CC Switch: no third-party takeover configs found.'],
    ['zh-CN', '已检查 Claude Desktop、Codex 和 CC Switch：未发现第三方接管配置。'],
    ['zh-TW', '已檢查 Claude Desktop、Codex 和 CC Switch：未發現第三方接管設定。'],
  ] as const)('in %s says which places it checked', async ([language, said], context) => {
    const f = await start(context);
    if (!f) return;
    // A file the scan does not read holds a relay address: the card claims nothing about it.
    write(join(f.home, '.config', 'environment.d', '50-openai.conf'), 'OPENAI_BASE_URL="https://takeover.example.com/v1"\n');
    await signInProgram(f);
    const { page } = await openSmallPage(session, f, language);
    await openRoute(page, 'settings');
    const note = page.getByTestId('purify-clean-note');
    await expect.poll(() => note.innerText(), { timeout: 15_000 }).toBe(said);
    expect(await page.getByTestId('purify-finding').count()).toBe(0);
    await note.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(resultsFolder, `purify-clean-${language}.png`) });
    await page.context().close();
  });
});

/** Rows of CC Switch's database as sqlite3 prints them, one "a|b" line each. */
function ccSwitchRows(database: string, sql: string): string[] {
  const run = spawnSync('sqlite3', ['-readonly', database, sql], { encoding: 'utf8', timeout: 10_000 });
  if (run.status !== 0) throw new Error(`sqlite3 could not read ${database}: ${run.stderr}`);
  return run.stdout.split('\n').filter((line) => line !== '');
}

/** What CC Switch keeps of its Claude Desktop providers, table by table. */
function ccSwitchState(database: string) {
  return {
    providers: ccSwitchRows(database, 'select id from providers order by id'),
    endpoints: ccSwitchRows(database, 'select provider_id from provider_endpoints order by provider_id'),
    health: ccSwitchRows(database, 'select provider_id from provider_health order by provider_id'),
    settings: ccSwitchRows(database, 'select key, value from settings order by key'),
  };
}

describe('one of two CC Switch providers', () => {
  it('goes with its own rows and the pointer at it, the other and their token stay, and the undo puts all back', async (context) => {
    const f = await start(context);
    if (!f) return;
    const folder = join(f.home, '.cc-switch');
    mkdirSync(folder, { recursive: true });
    const database = join(folder, 'cc-switch.db');
    const made = spawnSync(
      'sqlite3',
      [
        database,
        'create table providers (id text, name text, app_type text);' +
          'create table provider_endpoints (provider_id text, app_type text, url text);' +
          'create table provider_health (provider_id text, app_type text, healthy integer);' +
          'create table settings (key text, value text);' +
          "insert into providers values ('p1', 'Relay One', 'claude-desktop'), ('p2', 'Relay Two', 'claude-desktop'), ('c1', 'Code', 'claude');" +
          "insert into provider_endpoints values ('p1', 'claude-desktop', 'https://one.example'), ('p2', 'claude-desktop', 'https://two.example'), ('c1', 'claude', 'https://code.example');" +
          "insert into provider_health values ('p1', 'claude-desktop', 1), ('p2', 'claude-desktop', 1), ('c1', 'claude', 1);" +
          "insert into settings values ('claude_desktop_gateway_token', 'tok'), ('currentProviderClaudeDesktop', 'p1'), ('language', 'en');",
      ],
      { encoding: 'utf8', timeout: 10_000 },
    );
    expect(made.status, made.stderr).toBe(0);
    const settingsFile = join(folder, 'settings.json');
    const settingsText = '{"currentProviderClaudeDesktop":"p1","visibleApps":{"claude-desktop":true}}';
    write(settingsFile, settingsText);
    const before = ccSwitchState(database);

    await signInProgram(f);
    const { page } = await openSmallPage(session, f, 'en');
    await openRoute(page, 'settings');
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(2);
    const shared =
      'Delete the provider record with its endpoint and health rows, and clear the current pointer when it names this provider; ' +
      'the gateway token is shared by the providers and is deleted only when every Claude Desktop provider is deleted together';
    expect(await findings.filter({ hasText: 'Relay One' }).innerText()).toContain(`→ ${shared}`);
    await findings.filter({ hasText: 'Relay One' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(resultsFolder, 'purify-cc-switch-one-of-two.png') });

    await page.getByTestId('purify-select-cc-switch:provider:p2').click();
    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm-confirm').click();
    const backupLine = page.getByTestId('purify-backup-id');
    await backupLine.waitFor({ timeout: 15_000 });
    const backupId = (await backupLine.innerText()).replace(/^Backup:\s*/, '');
    const report = page.getByTestId('purify-report');
    expect(await report.innerText()).toContain('cc-switch.db: cleared currentProviderClaudeDesktop, which named a deleted provider');
    await expect.poll(() => findings.count()).toBe(1);
    // The one left is now the only provider: its clean-up would take the token and the pointer too.
    expect(await findings.first().innerText()).toContain('→ Delete the provider record, its endpoint and gateway token, and clear the current pointer');
    await report.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(resultsFolder, 'purify-cc-switch-cleaned.png') });

    expect(ccSwitchState(database)).toEqual({
      providers: ['c1', 'p2'],
      endpoints: ['c1', 'p2'],
      health: ['c1', 'p2'],
      settings: ['claude_desktop_gateway_token|tok', 'language|en'],
    });
    expect(JSON.parse(readFileSync(settingsFile, 'utf8'))).toEqual({ visibleApps: { 'claude-desktop': true } });

    await openRoute(page, 'backup');
    const row = page.locator(`[data-testid="backup-row"][data-backup-id="${backupId}"]`);
    await row.waitFor({ timeout: 15_000 });
    await row.getByTestId('backup-restore').click();
    await page.getByTestId('backup-restore-dialog-confirm').click();
    await expect
      .poll(() => page.locator('.vp-toast').allInnerTexts(), { timeout: 15_000 })
      .toEqual(expect.arrayContaining([expect.stringMatching(/^Configuration backup restored\. The files it replaced are kept in the safety backup of .+\.$/)]));
    expect(ccSwitchState(database)).toEqual(before);
    expect(readFileSync(settingsFile, 'utf8')).toBe(settingsText);
    await page.screenshot({ path: join(resultsFolder, 'purify-cc-switch-restored.png') });
    await page.context().close();
  });
});
