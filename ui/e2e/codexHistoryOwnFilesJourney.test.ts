// The program's own files in the Codex home made links by the user, in each language at the
// smallest window, against the real program: saving the settings through a link to a file of the
// user's is refused beside the settings, naming the link, and that file keeps its text; a sync
// whose backups' folder is a link to another folder is refused before it changes anything, naming
// the link, and writes nothing there.
import { mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, shoot } from './support/codexHistory';
import { sqlite } from './support/localFiles';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { PageLanguage } from './support/journeyPage';

const session = journeyHooks();

interface Words {
  language: PageLanguage;
  refused: (link: string) => string;
}

const languages: Words[] = [
  { language: 'en', refused: (link) => `Links are not allowed in managed history paths: ${link}` },
  { language: 'zh-CN', refused: (link) => `受管理的历史路径中不允许链接：${link}` },
  { language: 'zh-TW', refused: (link) => `受管理的歷史路徑中不允許連結：${link}` },
];

describe('the Codex history page with its own files made links', () => {
  it.for(languages)('in $language refuses to write through them, naming each', async (words: Words, context: TestContext) => {
    const f = await startJourneyFixture(session, context);
    const codexHome = join(f.home, '.codex');
    layOutCodexHome(codexHome, { ids: ['t1'], hasUserEvent: 1 });
    const notes = join(f.home, 'notes.txt');
    writeFileSync(notes, "the user's own\n");
    const settings = join(codexHome, 'drossmere-history-settings.json');
    symlinkSync(notes, settings);
    const page = await openCodexHistoryPage(session, f, words.language);

    // Saving the settings: refused beside them, and the file the link leads to keeps its text.
    await page.getByTestId('history-save').click();
    const settingsError = page.getByTestId('history-settings-error');
    await expect.poll(async () => (await settingsError.innerText()).trim(), { timeout: 15_000 }).toBe(words.refused(settings));
    expect(readFileSync(notes, 'utf8')).toBe("the user's own\n");
    await settingsError.evaluate((element) => element.scrollIntoView({ block: 'center' }));
    await shoot(page, `codex-history-settings-link-refused-${words.language}`);

    // The backups' folder a link to another folder: the sync is refused, nothing is written there.
    rmSync(settings);
    const elsewhere = join(f.home, 'elsewhere');
    mkdirSync(elsewhere);
    mkdirSync(join(codexHome, 'backups_state'));
    const backups = join(codexHome, 'backups_state', 'provider-sync');
    symlinkSync(elsewhere, backups);
    const rows = () => sqlite(join(codexHome, 'state_5.sqlite'), 'SELECT id, model_provider FROM threads ORDER BY id;');
    const rowsBefore = rows();
    await page.getByTestId('history-sync').click();
    await page.getByTestId('history-sync-dialog').waitFor();
    await page.getByTestId('history-sync-dialog-confirm').click();
    const error = page.getByTestId('history-error');
    await expect.poll(async () => ((await error.count()) ? (await error.innerText()).trim() : ''), { timeout: 30_000 }).toBe(
      words.refused(backups),
    );
    expect(readdirSync(elsewhere)).toEqual([]);
    expect(rows()).toBe(rowsBefore);
    await error.evaluate((element) => element.scrollIntoView({ block: 'start' }));
    await shoot(page, `codex-history-backups-link-refused-${words.language}`);
    await page.context().close();
  });
});
