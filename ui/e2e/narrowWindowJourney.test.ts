// The window at its smallest size keeps every word whole: the Codex history's provider card beside
// its hint, the API keys table's headers and values, the backups table's id and file count. A
// launch error cut short ends at a whole word and says it was cut, and its alert belongs to that
// launch: the next action that succeeds takes it away. The real page in Chromium at 960×640, the
// real program, the scripted relay, in each language.
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { layOutCodexHome } from './support/codexHistory';
import type { DesktopFixture } from './support/desktopFixture';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openRoute, openSmallPage, signInProgram, type PageLanguage } from './support/journeyPage';
import { resultsFolder } from './support/paths';
import { expectNoWordBrokenInside, wordsBrokenInside } from './support/wordBoxes';

const session = journeyHooks();

// ChatGPT Desktop says far more than the program passes on before it ends.
const longError = `printf 'fatal:' >&2\nprintf ' cannot start the renderer%.0s' $(seq 1 20) >&2\nexit 3\n`;
const cutAtAWord = /(fatal:|cannot|start|the|renderer)…$/;

const launchFailedStart: Record<PageLanguage, string> = {
  en: 'ChatGPT Desktop exited with code 3 right after it started: fatal: cannot start',
  'zh-CN': 'ChatGPT Desktop 启动后随即退出，退出码 3：fatal: cannot start',
  'zh-TW': 'ChatGPT Desktop 啟動後隨即結束，結束代碼 3：fatal: cannot start',
};

function placeChatGpt(f: DesktopFixture, body: string): void {
  const applications = join(f.home, 'Applications');
  mkdirSync(applications, { recursive: true });
  const program = join(applications, 'ChatGPT.AppImage');
  writeFileSync(program, `#!/bin/sh\n${body}`);
  chmodSync(program, 0o755);
}

async function shoot(page: Page, name: string, language: PageLanguage): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  // Toasts fade in; the picture is taken once they are drawn whole.
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(resultsFolder, `narrow-${name}-960x640-${language}.png`) });
}

describe('the check for words broken inside', () => {
  it('names a word squeezed over two lines, Chinese words in short texts included, and passes whole ones', async () => {
    const page = await session.browser.newPage({ viewport: { width: 960, height: 640 } });
    await page.setContent(
      `<html lang="zh-CN"><body>
        <div class="vp-card" style="width: 3.2em; overflow-wrap: anywhere">Provider</div>
        <table class="vp-table"><tr><td style="width: 1em; max-width: 1.2em">无限额度</td></tr></table>
        <div class="vp-card">Provider 服务商</div>
        <div class="vp-card vp-break" style="width: 3em">/home/user/.codex/state_5.sqlite</div>
      </body></html>`,
    );
    const broken = await wordsBrokenInside(page);
    expect(broken).toHaveLength(2);
    expect(broken[0]).toContain('"Provider"');
    expect(broken[1]).toMatch(/"无限"|"额度"|"无限额度"/);
    await page.close();
  });
});

describe.each(['en', 'zh-CN', 'zh-TW'] as const)('the smallest window in %s', (language) => {
  it('keeps every word whole in the keys, backups and history tables, and a launch error to its launch', async (context) => {
    const f = await startJourneyFixture(session, context);
    if (!f) return;
    placeChatGpt(f, longError);
    layOutCodexHome(join(f.home, '.codex'), { ids: ['019a0000-0000-7000-8000-000000000001'], hasUserEvent: 1 });
    await signInProgram(f);
    // A backup of Codex's configuration, as an apply from the clients page makes one.
    const preview = await f.invoke<{ id: string }>('preview_client_config', {
      request: { clientId: 'codex-desktop', model: 'gpt-5-codex', keyId: 102 },
    });
    await f.invoke('apply_client_configs', { request: { previewIds: [preview.id] } });
    const { page } = await openSmallPage(session, f, language);

    await openRoute(page, 'keys');
    await expect.poll(() => page.getByTestId('keys-table').locator('tbody tr').count(), { timeout: 15_000 }).toBeGreaterThan(1);
    await expectNoWordBrokenInside(page);
    await shoot(page, 'keys', language);

    await openRoute(page, 'backup');
    await expect.poll(() => page.getByTestId('backup-row').count(), { timeout: 15_000 }).toBe(1);
    await expectNoWordBrokenInside(page);
    await shoot(page, 'backups', language);

    await openRoute(page, 'codex');
    const providers = page.getByTestId('history-providers');
    await expect.poll(() => providers.locator('tbody tr').count(), { timeout: 15_000 }).toBeGreaterThan(0);
    await providers.scrollIntoViewIfNeeded();
    await expectNoWordBrokenInside(page);
    await shoot(page, 'history-providers', language);

    // The launch fails with more to say than is shown: the alert ends at a whole word, marked as cut.
    await openRoute(page, 'toolbox');
    await page.getByTestId('toolbox-launch-codex-desktop').click();
    const dialog = page.getByTestId('toolbox-launch-dialog');
    await dialog.waitFor({ timeout: 15_000 });
    await expect.poll(() => page.getByTestId('toolbox-directory').inputValue(), { timeout: 15_000 }).not.toBe('');
    await page.getByTestId('toolbox-launch-confirm').click();
    await dialog.waitFor({ state: 'detached', timeout: 15_000 });
    const alert = page.getByTestId('toolbox-view').locator('.vp-alert-danger');
    await alert.waitFor({ timeout: 15_000 });
    const said = await alert.innerText();
    expect(said.startsWith(launchFailedStart[language])).toBe(true);
    expect(said).toMatch(cutAtAWord);
    await expectNoWordBrokenInside(page);
    await shoot(page, 'launch-failed', language);

    // An unrelated action that succeeds: Claude Desktop's install opens its download page.
    await page.getByTestId('toolbox-install-claude-desktop').click();
    const seen = f.opener.opened().length;
    await page.getByTestId('toolbox-confirm-confirm').click();
    await f.opener.waitForOpened(seen);
    await page.getByTestId('toolbox-result').waitFor({ timeout: 15_000 });
    await expect.poll(() => alert.count(), { timeout: 15_000 }).toBe(0);
    await expectNoWordBrokenInside(page);
    await shoot(page, 'after-launch-failed', language);
  });
});
