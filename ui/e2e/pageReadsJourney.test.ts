// How the page reads at the smallest window in each language, against the real program: every path
// is shown under the home folder as "~/…" and breaks only after a "/" (the client cards' files, the
// history's skipped files, databases, pinned projects and backup), with a Chinese colon kept beside
// the path it follows; a cleanup tells its outcome in its card, in the page's words, and the restore
// made right after it on the backups page raises one toast that leaves every Restore button free and
// ends with its page; a redeem is told in the card, the relay's refusal and a subscription's days in
// the page's language.
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, rolloutOf, shoot } from './support/codexHistory';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openRoute, openSmallPage, signInProgram, type PageLanguage } from './support/journeyPage';
import { expectPathsWhole } from './support/pathBreaks';
import { write } from './support/localFiles';

const session = journeyHooks();

// A session file whose name is long and full of hyphens, as Codex names them.
const linkedId = '2025-09-30T08-12-44-0199a2b3-7f3c-4e8a-9c2f-5d6e7f8a9b0c';
const linked = rolloutOf(linkedId);

interface Words {
  language: PageLanguage;
  /** The mark that follows a skipped file's path. */
  colon: string;
  libraryEntry: string;
  libraryApplied: string;
  refusal: string;
  subscription: string;
  endpointsSource: string;
}

const languages: Words[] = [
  {
    language: 'en',
    colon: ':',
    libraryEntry: "Configuration tk taken off the library's list (_meta.json)",
    libraryApplied: 'The library names no configuration in use any more (appliedId in _meta.json)',
    refusal: 'Invalid or already used redeem code',
    subscription: 'Subscription: 30 days',
    endpointsSource: 'Addresses in use: saved in VarnelAI',
  },
  {
    language: 'zh-CN',
    colon: '：',
    libraryEntry: '已从配置库的清单（_meta.json）中移除配置 tk',
    libraryApplied: '配置库不再指定当前使用的配置（_meta.json 的 appliedId）',
    refusal: '兑换码无效或已被使用',
    subscription: '订阅：30 天',
    endpointsSource: '当前使用的地址：已保存在 VarnelAI 中',
  },
  {
    language: 'zh-TW',
    colon: '：',
    libraryEntry: '已從設定庫的清單（_meta.json）中移除設定 tk',
    libraryApplied: '設定庫不再指定目前使用的設定（_meta.json 的 appliedId）',
    refusal: '兌換碼無效或已被使用',
    subscription: '訂閱：30 天',
    endpointsSource: '目前使用的位址：已儲存在 VarnelAI 中',
  },
];

const toastTexts = (page: Page) => page.locator('.vp-toast').allInnerTexts();

async function synchronize(page: Page): Promise<Locator> {
  await page.getByTestId('history-sync').click();
  await page.getByTestId('history-sync-dialog').waitFor();
  await page.getByTestId('history-sync-dialog-confirm').click();
  const card = page.getByTestId('history-result');
  await card.waitFor({ timeout: 30_000 });
  return card;
}

/** How far the mark after the path stands from the path's last character, and whether on its line. */
function markBesidePath(line: Locator, mark: string): Promise<{ gap: number; sameLine: boolean }> {
  return line.evaluate((node, mark) => {
    const last = node.querySelectorAll('.vp-path-part');
    const piece = last[last.length - 1].firstChild as Text;
    const text = piece.data;
    const at = text.lastIndexOf(mark);
    const range = document.createRange();
    range.setStart(piece, at - 1);
    range.setEnd(piece, at);
    const before = range.getBoundingClientRect();
    range.setStart(piece, at);
    range.setEnd(piece, at + 1);
    const after = range.getBoundingClientRect();
    return { gap: after.left - before.right, sameLine: Math.abs(after.top - before.top) < 2 };
  }, mark);
}

describe('the paths the page shows', () => {
  it.for(languages)('in $language are under "~", broken only after a "/"', async (words: Words, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    const codexHome = join(f.home, '.codex');
    layOutCodexHome(codexHome, { ids: ['t1', 't2'], hasUserEvent: 1 });
    writeFileSync(
      join(codexHome, '.codex-global-state.json'),
      '{"active-workspace-roots":[],"electron-saved-workspace-roots":[],"electron-workspace-root-labels":[],"project-order":[]}',
    );
    write(join(f.home, 'elsewhere.jsonl'), '{"type":"session_meta","payload":{"model_provider":"openai"}}\n');
    symlinkSync(join(f.home, 'elsewhere.jsonl'), join(codexHome, linked));
    const project = join(f.home, 'projects', 'side-project-app-2026');
    mkdirSync(project, { recursive: true });
    const page = await openCodexHistoryPage(session, f, words.language);

    // The databases, and a pinned project typed as an absolute path, are shown under "~".
    expect(await page.getByTestId('history-database').allInnerTexts()).toContain('~/.codex/state_5.sqlite');
    await page.getByTestId('pinned-input').fill(project);
    await page.getByTestId('pinned-add').click();
    expect(await page.getByTestId('pinned-project').innerText()).toBe('~/projects/side-project-app-2026');

    // The skipped file: its long hyphenated name whole, the mark after it right beside it.
    let card = await synchronize(page);
    const skipped = card.getByTestId('history-result-skipped-file');
    await skipped.waitFor({ timeout: 30_000 });
    expect(await skipped.innerText()).toMatch(new RegExp(`^~/\\.codex/${linked.replace(/\./g, '\\.')}${words.colon}`));
    const mark = await markBesidePath(skipped, words.colon);
    expect(mark.sameLine).toBe(true);
    expect(mark.gap).toBeLessThan(2);
    await expectPathsWhole(page);
    await skipped.evaluate((node) => node.scrollIntoView({ block: 'center' }));
    await shoot(page, `page-reads-skipped-file-${words.language}`);

    // The sync that moves the history: its backup named under "~".
    rmSync(join(codexHome, linked));
    card = await synchronize(page);
    await expect.poll(() => card.getByTestId('history-result-skipped-file').count(), { timeout: 30_000 }).toBe(0);
    const backup = card.getByTestId('history-result-backup-path');
    expect(await backup.innerText()).toMatch(/^~\/\.codex\/backups_state\/provider-sync\/restore-\d{8}-\d{6}/);
    await expectPathsWhole(page);
    await card.getByTestId('history-result-safety-backup').evaluate((node) => node.scrollIntoView({ block: 'center' }));
    await shoot(page, `page-reads-history-backup-${words.language}`);

    // The client cards name their files the same way; the history's toast stays with its page.
    await openRoute(page, 'clients');
    expect(await page.locator('.vp-toast').count()).toBe(0);
    const files = page.locator('[data-testid^="client-file-"]');
    await expect.poll(() => files.count(), { timeout: 15_000 }).toBeGreaterThan(0);
    for (const file of await files.allInnerTexts()) expect(file.startsWith('~/'), file).toBe(true);
    await expectPathsWhole(page);
    await files.first().evaluate((node) => node.scrollIntoView({ block: 'center' }));
    await shoot(page, `page-reads-client-files-${words.language}`);
    await page.context().close();
  });
});

describe('a cleanup, then a restore on the backups page', () => {
  it.for(languages)('in $language: the cleanup told in its card, one toast for the restore, gone with its page', async (words: Words, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    const library = join(f.home, '.config', 'Claude-3p', 'configLibrary');
    write(join(library, '_meta.json'), JSON.stringify({ appliedId: 'tk', entries: [{ id: 'tk', name: 'Takeover' }] }));
    write(join(library, 'tk.json'), '{"takeover":true}');
    await signInProgram(f);
    const { page } = await openSmallPage(session, f, words.language);
    await openRoute(page, 'settings');

    await expect.poll(() => page.getByTestId('purify-finding').count(), { timeout: 15_000 }).toBeGreaterThan(0);
    await page.getByTestId('purify-clean').click();
    await page.getByTestId('purify-confirm-confirm').click();
    const report = page.getByTestId('purify-report');
    await report.waitFor({ timeout: 15_000 });
    const changed = (await page.getByTestId('purify-outcome-changed').allInnerTexts()).join(' · ');
    expect(changed).toContain(words.libraryEntry);
    expect(changed).toContain(words.libraryApplied);
    expect(changed).not.toMatch(/_meta\.json (entries|appliedId)/);
    // Told in the card alone: nothing lies over its lines.
    expect(await toastTexts(page)).toEqual([]);
    await expectPathsWhole(page, '[data-testid="purify-report"]');
    await shoot(page, `page-reads-cleanup-${words.language}`);
    const backupId = (await page.getByTestId('purify-backup-id').innerText()).replace(/^[^:：]+[:：]\s*/, '');

    // Straight to the backups page: the restore's toast is the only one, and every row stays free.
    await openRoute(page, 'backup');
    const row = page.locator(`[data-testid="backup-row"][data-backup-id="${backupId}"]`);
    await row.waitFor({ timeout: 15_000 });
    await row.getByTestId('backup-restore').click();
    await page.getByTestId('backup-restore-dialog-confirm').click();
    await expect.poll(() => page.locator('.vp-toast').count(), { timeout: 15_000 }).toBe(1);
    const rows = page.getByTestId('backup-row');
    await expect.poll(() => rows.count(), { timeout: 15_000 }).toBeGreaterThan(1);
    const covered = async (): Promise<number> => {
      const stack = (await page.locator('.vp-toasts').boundingBox())!;
      let under = 0;
      for (const button of await page.getByTestId('backup-restore').all()) {
        const box = await button.boundingBox();
        if (box && box.x < stack.x + stack.width && stack.x < box.x + box.width && box.y < stack.y + stack.height && stack.y < box.y + box.height) under += 1;
      }
      return under;
    };
    await expect.poll(covered, { timeout: 5_000 }).toBe(0);
    await shoot(page, `page-reads-restore-after-cleanup-${words.language}`);

    // Another page: the toast was about the backups page, and goes with it.
    await openRoute(page, 'overview');
    expect(await page.locator('.vp-toast').count()).toBe(0);
    await page.context().close();
  });
});

describe('a redeem', () => {
  it.for(languages)('in $language is told in its card, in the page language', async (words: Words, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    await signInProgram(f);
    const { page } = await openSmallPage(session, f, words.language);
    await openRoute(page, 'settings');
    await expect.poll(() => page.getByTestId('endpoints-source').innerText(), { timeout: 15_000 }).toBe(words.endpointsSource);

    await openRoute(page, 'recharge');
    const redeem = async (code: string) => {
      await page.getByTestId('redeem-code').fill(code);
      await page.getByTestId('redeem-code').press('Enter');
    };
    await redeem('NOT-A-CODE');
    await expect.poll(() => page.getByTestId('redeem-error').innerText(), { timeout: 15_000 }).toBe(words.refusal);
    await redeem('CRV-PLUS-MONTH');
    await expect.poll(() => page.getByTestId('redeem-result-details').innerText(), { timeout: 15_000 }).toBe(words.subscription);
    await redeem('CRV-20-CREDIT');
    await expect.poll(() => page.getByTestId('redeem-result-details').innerText(), { timeout: 15_000 }).toContain('$20.00');
    const result = await page.getByTestId('redeem-result').innerText();
    // The relay's own English words only on an English page; the line below says it in any language.
    if (words.language === 'en') expect(result).toContain('20 credits added');
    else expect(result).not.toContain('credits added');
    expect(await toastTexts(page)).toEqual([]);
    await page.getByTestId('redeem-result').scrollIntoViewIfNeeded();
    await shoot(page, `page-reads-redeemed-${words.language}`);
    await page.context().close();
  });
});
