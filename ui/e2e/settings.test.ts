// The settings page against the real program: the server addresses saved to the back end, and
// the refresh token moved between the keyring and the local database by the storage choice.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks } from './support/journeyHooks';
import { startDesktopFixture, type DesktopFixture } from './support/desktopFixture';
import { cannotRunHere } from './support/skips';

const session = journeyHooks();

async function signedInSettings(context: TestContext): Promise<{ f: DesktopFixture; page: Page } | null> {
  const started = await startDesktopFixture();
  if ('skipped' in started) return cannotRunHere(context, started.skipped);
  session.fixture = started.fixture;
  await session.fixture.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
  const browserContext = await session.browser.newContext({ viewport: { width: 1180, height: 760 } });
  await browserContext.addInitScript(() => window.localStorage.setItem('glenvar-language', 'en'));
  const page = await browserContext.newPage();
  await page.goto(session.fixture.program.url);
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  await page.locator('.vp-nav [data-route="settings"]').click();
  await page.getByTestId('settings-view').waitFor();
  return { f: session.fixture, page };
}

const toasts = (page: Page) => page.locator('.vp-toast').allInnerTexts();

describe('settings page', () => {
  it('saves an edited site address to the back end; a refused field saves nothing', async (context) => {
    const started = await signedInSettings(context);
    if (!started) return;
    const { f, page } = started;
    await expect.poll(() => page.getByTestId('endpoints-source').innerText()).toBe('Addresses in use: saved in VarnelAI');

    // The API, gateway and site addresses are the environment's here (the fixture points the
    // program at the fake relay) and cannot be edited, so addresses of the file alone are.
    await page.locator('#endpoint-paymentResultUrl').fill('');
    await page.getByTestId('endpoints-save').click();
    await expect.poll(() => page.getByTestId('endpoint-paymentResultUrl-problem').innerText()).toBe('Payment result address cannot be empty.');
    await expect.poll(() => toasts(page)).toContain('Fix the following fields: Payment result address');

    await page.getByTestId('endpoints-reload').click();
    await expect.poll(() => page.locator('#endpoint-paymentResultUrl').inputValue()).not.toBe('');
    await page.locator('#endpoint-paymentResultUrl').fill('https://site.journey.example/paid');
    await page.getByTestId('endpoints-save').click();
    await expect.poll(() => toasts(page)).toContain('Server configuration saved.');
    // The back end keeps it in its endpoints file, where it applies from the next start.
    const saved = JSON.parse(readFileSync(join(f.home, '.config', 'drossmere', 'endpoints.json'), 'utf8')) as Record<string, unknown>;
    expect(saved.payment_result_url).toBe('https://site.journey.example/paid');
    await expect.poll(() => page.getByTestId('endpoints-source').innerText()).toBe('Addresses in use: saved in VarnelAI');
    await expect.poll(() => page.getByTestId('endpoints-restart-pending').count()).toBe(1);
    expect(await page.locator('#endpoint-paymentResultUrl').inputValue()).toBe('https://site.journey.example/paid');
  });

  it('shows the addresses in use, marks the environment\'s, and keeps the hosts as typed across a restart', async (context) => {
    const started = await signedInSettings(context);
    if (!started) return;
    const { f, page } = started;
    const inForce = await f.invoke<{ api_base: string; site_base: string }>('get_endpoints');
    await expect.poll(() => page.locator('#endpoint-siteBase').inputValue()).toBe(inForce.site_base);
    expect(await page.locator('#endpoint-siteBase').getAttribute('readonly')).not.toBeNull();
    expect(await page.getByTestId('endpoint-siteBase-environment').innerText()).toBe('Set by DROSSMERE_SITE_BASE');
    expect(await page.locator('#endpoint-apiBase').inputValue()).toBe(inForce.api_base);
    expect(await page.getByTestId('endpoints-effective-apiBase').innerText()).toBe(`API: ${inForce.api_base}`);
    expect(await page.getByTestId('endpoints-effective-apiBase-environment').innerText()).toBe('Set by DROSSMERE_API_BASE');
    expect(await page.getByTestId('endpoints-environment-note').innerText()).toContain('a save here does not change them');

    const hosts = page.locator('#endpoint-hosts');
    await hosts.fill('corvane.example\n127.0.0.1\ncorvane.example');
    await page.getByTestId('endpoints-save').click();
    await expect.poll(() => toasts(page)).toContain('Server configuration saved.');
    await expect.poll(() => hosts.inputValue()).toBe('corvane.example\n127.0.0.1');
    const file = () => JSON.parse(readFileSync(join(f.home, '.config', 'drossmere', 'endpoints.json'), 'utf8')) as Record<string, unknown>;
    expect(file().hosts).toEqual(['corvane.example', '127.0.0.1']);
    await page.getByTestId('endpoints-reload').click();
    await expect.poll(() => hosts.inputValue()).toBe('corvane.example\n127.0.0.1');

    // After a restart the saved hosts are the ones in use, and nothing waits for the next one.
    await f.restartProgram();
    await page.goto('about:blank');
    await page.goto(f.program.url);
    await page.locator('.vp-nav [data-route="settings"]').click();
    await expect.poll(() => page.locator('#endpoint-hosts').inputValue()).toBe('corvane.example\n127.0.0.1');
    expect(await page.getByTestId('endpoints-restart-pending').count()).toBe(0);
  });

  it('reads in one language: English without Chinese, Traditional Chinese without Simplified forms, Linux words', async (context) => {
    const started = await signedInSettings(context);
    if (!started) return;
    const { page } = started;
    // The page as the user reads it, less the language names that are each written in their own language.
    const shown = () =>
      page.evaluate(() => {
        const copy = document.body.cloneNode(true) as HTMLElement;
        copy.querySelectorAll('#language-select option').forEach((option) => option.remove());
        return copy.innerText;
      });
    await expect.poll(() => page.getByTestId('model-sync-status').innerText()).not.toContain('Reading the sync status');
    const english = await shown();
    expect(english).toContain('Secret Service (GNOME Keyring, KWallet)');
    expect(english).not.toMatch(/Windows|macOS|Keychain/);
    expect(english.match(/[\u3400-\u9fff]+/g)).toBeNull();

    await page.locator('#language-select').selectOption('zh-TW');
    await expect.poll(() => page.getByRole('heading', { level: 1 }).first().innerText()).toBe('設定');
    const traditional = await shown();
    expect(traditional).toContain('自動拉取與更新模型');
    // Simplified forms of characters this page uses, whose Traditional forms differ.
    expect(traditional.match(/[这设项数据错误网络连认证请输确删应该对话账号码钥键储载开关选择务动态为们个时间现发过还从来点击图标显页预览执检测启机经验无线级变环净备历记录会进问题结实际读写调试统计额余订购买兑换优议条帮说装运类参导门长与并将种让给终闭处报断层属达围权钟获专业电视]/g)).toBeNull();
  });

  it('moves the refresh token into the local database only after the confirmation, and back', async (context) => {
    const started = await signedInSettings(context);
    if (!started) return;
    const { f, page } = started;
    const token = f.storedSecret('session/refresh-token');
    expect(token).not.toBeNull();
    await expect.poll(() => page.getByTestId('secure-storage-mode').innerText()).toBe('System secure storage');
    expect(await page.getByTestId('secure-storage-unavailable').count()).toBe(0);

    await page.getByTestId('secure-storage-database').click();
    await page.getByTestId('secure-storage-confirm-cancel').click();
    expect(await page.getByTestId('secure-storage-mode').innerText()).toBe('System secure storage');
    expect(f.localCredential('session/refresh-token')).toBeNull();

    await page.getByTestId('secure-storage-database').click();
    await page.getByTestId('secure-storage-confirm-confirm').click();
    await expect.poll(() => page.getByTestId('secure-storage-mode').innerText()).toBe('Local database');
    await page.getByTestId('secure-storage-local-warning').waitFor();
    expect(f.localCredential('session/refresh-token')).toBe(token);
    await expect.poll(() => toasts(page)).toContain('Secure storage setting saved.');

    await page.getByTestId('secure-storage-system').click();
    await expect.poll(() => page.getByTestId('secure-storage-mode').innerText()).toBe('System secure storage');
    expect(f.storedSecret('session/refresh-token')).toBe(token);
    expect(await page.getByTestId('secure-storage-unavailable').count()).toBe(0);
  });
});
