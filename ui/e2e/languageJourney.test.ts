// Every view of the real program read in one language: English without a Chinese character, and
// Traditional Chinese without a Simplified form, the back end's own messages included.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { layOutDesktopClients } from './support/clientInstalls';
import { startDesktopFixture, type DesktopFixture } from './support/desktopFixture';
import { journeyHooks } from './support/journeyHooks';
import { resultsFolder } from './support/paths';
import { cannotRunHere } from './support/skips';
import { write } from './support/localFiles';

const session = journeyHooks();

const routes = ['overview', 'keys', 'studio', 'usage', 'recharge', 'settings', 'clients', 'toolbox', 'backup', 'codex'];
// Simplified forms of characters these views use, whose Traditional forms differ.
const simplified = /[这设项数据错误网络连认证请输确删应该对话账号码钥键储载开关选择务动态为们个时间现发过还从来点击图标显页预览执检测启机经验无线级变环净备历记录会进问题结实际读写调试统计额余订购买兑换优议条帮说装运类参导门长与并将种让给终闭处报断层属达围权钟获专业电视]/g;

// What the user reads, less the language names of the language select (each in its own language).
const shown = (page: Page) =>
  page.evaluate(() => {
    const copy = document.body.cloneNode(true) as HTMLElement;
    copy.querySelectorAll('#language-select option').forEach((option) => option.remove());
    return copy.innerText;
  });

// Another tool's entry in Claude Desktop's library and a foreign Codex provider: the environment
// cleanup has findings to list, with the program's own texts for each.
function layOutTakenOverHome(f: DesktopFixture): void {
  layOutDesktopClients(f.home);
  const library = join(f.home, '.config', 'Claude-3p', 'configLibrary');
  write(join(library, '_meta.json'), JSON.stringify({ appliedId: 'tk', entries: [{ id: 'tk', name: 'Takeover' }] }));
  write(join(library, 'tk.json'), '{"takeover":true}');
  write(join(library, 'left.json'), '{}');
  write(
    join(f.home, '.codex', 'config.toml'),
    'model = "gpt-5"\nmodel_provider = "foreign"\n\n[model_providers.foreign]\nbase_url = "https://takeover.example.com/v1"\n',
  );
}

describe('one language on a page', () => {
  it.for([
    ['en', /[\u3400-\u9fff]+/g],
    ['zh-TW', simplified],
  ] as const)('every view in %s', async ([language, foreign], context) => {
    const started = await startDesktopFixture();
    if ('skipped' in started) return cannotRunHere(context, started.skipped);
    session.fixture = started.fixture;
    layOutTakenOverHome(started.fixture);
    await started.fixture.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
    const browserContext = await session.browser.newContext({ viewport: { width: 1180, height: 760 } });
    await browserContext.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
    const page = await browserContext.newPage();
    await page.goto(started.fixture.program.url);
    await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });

    const found: string[] = [];
    const look = async (name: string) => {
      for (const match of (await shown(page)).match(foreign) ?? []) found.push(`${name}: ${match}`);
    };
    for (const route of routes) {
      await page.locator(`.vp-nav [data-route="${route}"]`).click();
      // Long enough for the view's first answers (detection, status, lists) to be drawn.
      await page.waitForTimeout(1500);
      await look(route);
    }
    await page.locator('.vp-account-link').click();
    await look('account');
    await page.locator('.vp-nav [data-route="overview"]').click();
    await page.getByTestId('overview-quick-claude-desktop').click();
    await page.waitForTimeout(2000);
    await look('quick configure');
    expect(found).toEqual([]);
    await browserContext.close();
  });

  // The views whose words this journey checks, at the window's smallest size, for a person to look at.
  it.for([
    ['en', 'Active', 'Delete the leftover configuration file', 'Reset Codex configuration'],
    ['zh-CN', '正常', '删除该残留配置文件', '重置 Codex 配置'],
    ['zh-TW', '正常', '刪除該殘留設定檔', '重設 Codex 設定'],
  ] as const)('in %s the cleanup, the account and the Codex reset speak the page\'s words', async ([language, active, orphanAction, reset], context) => {
    const started = await startDesktopFixture();
    if ('skipped' in started) return cannotRunHere(context, started.skipped);
    const f = started.fixture;
    session.fixture = f;
    layOutTakenOverHome(f);
    await f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
    const browserContext = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
    await browserContext.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
    const page = await browserContext.newPage();
    await page.goto(f.program.url);
    await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
    mkdirSync(resultsFolder, { recursive: true });
    const shoot = (name: string) => page.screenshot({ path: join(resultsFolder, `words-${name}-960x640-${language}.png`) });

    await page.locator('.vp-nav [data-route="settings"]').click();
    const findings = page.getByTestId('purify-finding');
    await expect.poll(() => findings.count(), { timeout: 15_000 }).toBe(3);
    const orphan = findings.filter({ hasText: 'left.json' });
    expect(await orphan.innerText()).toContain(`→ ${orphanAction}`);
    // However long a line, a finding's text stays beside its checkbox.
    const below = await findings.evaluateAll((cards) =>
      cards.filter((card) => card.querySelector('.vp-stack')!.getBoundingClientRect().top >= card.querySelector('input')!.getBoundingClientRect().bottom).length,
    );
    expect(below).toBe(0);
    await page.getByTestId('purify-panel').scrollIntoViewIfNeeded();
    await shoot('purify');
    await page.getByTestId('model-sync-panel').scrollIntoViewIfNeeded();
    await shoot('model-sync');

    await page.locator('.vp-account-link').click();
    expect(await page.getByTestId('account-status').innerText()).toBe(active);
    await shoot('account');

    await page.locator('.vp-nav [data-route="clients"]').click();
    const resetButton = page.getByTestId('reset-codex-desktop');
    await resetButton.waitFor({ timeout: 15_000 });
    const buttonText = (await resetButton.innerText()).trim();
    expect(buttonText).toBe(reset);
    await resetButton.click();
    const dialog = page.getByTestId('codex-reset-confirm');
    await dialog.waitFor();
    expect(await dialog.locator('.vp-modal-head > span').innerText()).toBe(buttonText);
    expect(await dialog.innerText()).not.toMatch(/净化|淨化|purify/i);
    await shoot('codex-reset');
    await page.getByTestId('codex-reset-confirm-cancel').click();

    await page.locator('.vp-nav [data-route="backup"]').click();
    await page.waitForTimeout(1500);
    await shoot('backups');
    await page.locator('.vp-nav [data-route="codex"]').click();
    await page.waitForTimeout(1500);
    await shoot('codex-history');
    await browserContext.close();
  });
});
