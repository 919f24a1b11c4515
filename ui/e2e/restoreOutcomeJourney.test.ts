// What the backups page says after a restore, against the real program at the smallest window in
// each language: a restore that replaced the user's later edit answers the path it put back, and
// the page names the safety backup that now holds the edit as the list shows it (and that backup is
// on disk with the edit); a backup that holds no file restores nothing, answers no path, says so,
// and adds no safety backup however often it is restored. The undo of a clean-up that leaves a
// file as it is warns, naming it, and so does the next start that finishes such an undo cut short.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { DesktopFixture } from './support/desktopFixture';
import { resultsFolder } from './support/paths';

const session = journeyHooks();
type Language = 'en' | 'zh-CN' | 'zh-TW';

const usersConfig = '# mine\nmodel = "o4-mini"\n';
const editedConfig = '# mine, edited since the backup\nmodel = "o3"\n';

async function start(context: TestContext): Promise<DesktopFixture | null> {
  const f = await startJourneyFixture(session, context);
  await f?.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
  return f;
}

function writeFile(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text, { mode: 0o600 });
}

const backupsFolder = (f: DesktopFixture) => join(f.home, '.config', 'cloud.tessaro.varnelai', 'backups');
const backupIds = (f: DesktopFixture): string[] => {
  try {
    return readdirSync(backupsFolder(f)).filter((name) => !name.endsWith('.json')).sort();
  } catch {
    return [];
  }
};

/** A backup as the program writes one: its copies and a manifest naming where each belongs. */
function layOutBackup(f: DesktopFixture, id: string, createdAt: string, copies: Record<string, string>, absent: string[]): void {
  const folder = join(backupsFolder(f), id);
  const files = Object.entries(copies).map(([target, text], position) => {
    const backupName = `${position}-${target.split('/').pop()}`;
    writeFile(join(folder, backupName), text);
    return { target, backupName, mode: '0600' };
  });
  const manifest = { target: 'codex-desktop', backupName: id, id, files, absentTargets: absent, clientId: 'codex-desktop', createdAt, reason: 'pre-apply' };
  writeFile(join(folder, 'manifest.json'), JSON.stringify(manifest, null, 2));
}

/** A page of the program at the smallest window in `language`. */
async function openPageIn(language: Language): Promise<{ context2: BrowserContext; page: Page }> {
  const context2 = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
  await context2.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
  return { context2, page: await context2.newPage() };
}

/** The backups page in `language`, with what `restore_config_backup` answers it. */
async function openBackups(f: DesktopFixture, language: Language): Promise<{ context2: BrowserContext; page: Page; answers: Promise<unknown>[] }> {
  const { context2, page } = await openPageIn(language);
  const answers: Promise<unknown>[] = [];
  page.on('response', (response) => {
    if (response.url().endsWith('/ipc/invoke/restore_config_backup')) answers.push(response.json());
  });
  await page.goto(f.program.url);
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  await page.locator('.vp-nav [data-route="backup"]').click();
  return { context2, page, answers };
}

/** The toasts shown now that the pattern matches. */
async function toastsMatching(page: Page, pattern: RegExp): Promise<string[]> {
  return (await page.locator('.vp-toast').allInnerTexts()).map((text) => text.trim()).filter((text) => pattern.test(text));
}

/** Restores the backup from its row and answers the toast it brought, once one more such toast is shown. */
async function restore(page: Page, id: string, pattern: RegExp, shot: string): Promise<string> {
  const row = page.locator(`[data-testid="backup-row"][data-backup-id="${id}"]`);
  await row.waitFor({ timeout: 15_000 });
  // An earlier such toast that fades while this one comes would hide it from a count: wait it out.
  await expect.poll(async () => (await toastsMatching(page, pattern)).length, { timeout: 30_000 }).toBe(0);
  const before = 0;
  await row.getByTestId('backup-restore').click();
  await page.getByTestId('backup-restore-dialog-confirm').click();
  await expect.poll(async () => (await toastsMatching(page, pattern)).length, { timeout: 15_000 }).toBeGreaterThan(before);
  await shoot(page, shot);
  const shown = await toastsMatching(page, pattern);
  return shown[shown.length - 1];
}

const exactly = (text: string) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

async function shoot(page: Page, name: string): Promise<void> {
  const folder = process.env.VARNEL_KEEP_SCREENSHOTS;
  if (folder) writeFileSync(join(folder, `${name}.png`), await page.screenshot());
}

describe('the toast of a backup restore', () => {
  it.for([
    ['en', /^Configuration backup restored\. The files it replaced are kept in the safety backup of (.+)\.$/, 'This backup holds no file to put back: nothing was restored, and no safety backup was made.'],
    ['zh-CN', /^配置备份已恢复。被替换的文件保存在 (.+) 的安全配置备份中。$/, '此备份中没有可恢复的文件：未恢复任何内容，也未创建安全配置备份。'],
    ['zh-TW', /^設定備份已還原。被取代的檔案保存在 (.+) 的安全設定備份中。$/, '此備份中沒有可還原的檔案：未還原任何內容，也未建立安全設定備份。'],
  ] as const)('in %s names the safety backup only when one was made', async ([language, restored, nothing], context) => {
    const f = await start(context);
    if (!f) return;
    const config = join(f.home, '.codex', 'config.toml');
    const auth = join(f.home, '.codex', 'auth.json');
    const full = 'codex-desktop-20260102030405-0123456789abcdef0123456789abcdef-pre-apply';
    const empty = 'codex-desktop-20260101030405-fedcba9876543210fedcba9876543210-pre-apply';
    layOutBackup(f, full, '2026-01-02T03:04:05+00:00', { [config]: usersConfig }, []);
    layOutBackup(f, empty, '2026-01-01T03:04:05+00:00', {}, [auth]);
    writeFile(config, editedConfig);

    // What the command answered the page: the restored paths, and nothing left out.
    const { context2, page, answers } = await openBackups(f, language);

    // The user's edit goes into a safety backup, which the toast names by the time the list shows.
    const toast = await restore(page, full, restored, `restore-safety-named-${language}`);
    const answered = (files: string[]) => ({ files, partialFiles: [], warnings: [] });
    expect(await Promise.all(answers)).toEqual([answered([config])]);
    const named = restored.exec(toast);
    expect(named, toast).not.toBeNull();
    expect(readFileSync(config, 'utf8')).toBe(usersConfig);
    const safety = backupIds(f).filter((id) => id.endsWith('-restore-safety'));
    expect(safety).toHaveLength(1);
    const safetyRow = page.locator(`[data-testid="backup-row"][data-backup-id="${safety[0]}"]`);
    await safetyRow.waitFor({ timeout: 15_000 });
    expect(await safetyRow.innerText()).toContain(named![1]);
    expect(readFileSync(join(backupsFolder(f), safety[0], '0-config.toml'), 'utf8')).toBe(editedConfig);

    // A backup of nothing, restored twice: it says so and no backup is added.
    const before = backupIds(f);
    for (let round = 0; round < 2; round += 1) {
      const said = await restore(page, empty, exactly(nothing), `restore-nothing-${language}`);
      expect(said).toBe(nothing);
    }
    expect(backupIds(f)).toEqual(before);
    expect(await Promise.all(answers)).toEqual([answered([config]), answered([]), answered([])]);
    expect(existsSync(auth)).toBe(false);
    expect(readFileSync(config, 'utf8')).toBe(usersConfig);
    await context2.close();
  });
});

/**
 * A clean-up of Codex's foreign provider, after which the user writes the provider back to another
 * address: the very place the clean-up's undo would write.
 */
async function cleanUpThenWriteBack(f: DesktopFixture): Promise<{ config: string; cleaned: { backupId: string }; users: string }> {
  const config = join(f.home, '.codex', 'config.toml');
  writeFile(config, 'model_provider = "foreign"\n\n[model_providers.foreign]\nbase_url = "https://takeover.example.com/v1"\n');
  const cleaned = await f.invoke<{ backupId: string }>('purify_environment', { ids: ['codex:provider:foreign'] });
  expect(cleaned.backupId).not.toBe('');
  const users = `${readFileSync(config, 'utf8')}[model_providers.foreign]\nbase_url = "https://mine.example.com/v1"\n`;
  writeFile(config, users);
  return { config, cleaned, users };
}

// The undo of a clean-up whose file changed since in the very place the clean-up changed: the file
// stays as the user has it, nothing is counted as restored, and the toast is a warning naming it.
describe('the toast of a clean-up undo that leaves a file as it is', () => {
  it.for([
    ['en', 'Nothing was restored. ~/.codex/config.toml was not restored: it was changed after the backup where the undo would write, so it was left as it is.'],
    ['zh-CN', '未恢复任何文件。未恢复 ~/.codex/config.toml：备份之后它又在需要撤销的位置被改动，已保持现状。'],
    ['zh-TW', '未還原任何檔案。未還原 ~/.codex/config.toml：備份之後它又在需要還原的位置被改動，已保持現狀。'],
  ] as const)('in %s warns, naming the file', async ([language, warning], context) => {
    const f = await start(context);
    if (!f) return;
    const { config, cleaned, users } = await cleanUpThenWriteBack(f);

    const { context2, page, answers } = await openBackups(f, language);

    const backupsBefore = backupIds(f);
    const said = await restore(page, cleaned.backupId, exactly(warning), `restore-left-out-${language}`);
    expect(said).toBe(warning);
    expect(await page.locator('.vp-toast-warning', { hasText: warning }).count()).toBe(1);
    expect(await Promise.all(answers)).toEqual([
      { files: [], partialFiles: [], warnings: ['未恢复 ~/.codex/config.toml：备份之后它又在需要撤销的位置被改动，已保持现状。'] },
    ]);
    expect(readFileSync(config, 'utf8')).toBe(users);
    expect(backupIds(f)).toEqual(backupsBefore); // nothing written, so no safety backup either
    await context2.close();
  });
});

// The program stopped in the middle of that undo (its record of the restore still there); at the
// next start the undo is finished as far as it goes, and the notice says what it left as it is.
describe('the notice of a clean-up undo the next start finished', () => {
  it.for([
    ['en', 'The restore has now been finished, except for what is named below.', '~/.codex/config.toml was not restored: it was changed after the backup where the undo would write, so it was left as it is.'],
    ['zh-CN', '该恢复现已完成，下列各项除外。', '未恢复 ~/.codex/config.toml：备份之后它又在需要撤销的位置被改动，已保持现状。'],
    ['zh-TW', '該還原現已完成，下列各項除外。', '未還原 ~/.codex/config.toml：備份之後它又在需要還原的位置被改動，已保持現狀。'],
  ] as const)('in %s names what it left as it is', async ([language, finished, leftOut], context) => {
    const f = await start(context);
    if (!f) return;
    const { config, cleaned, users } = await cleanUpThenWriteBack(f);
    // As a killed undo leaves it: the safety backup of what it would replace, and its record.
    const safety = 'codex-desktop-20261216030405-0123456789abcdef0123456789abcdef-pre-apply';
    layOutBackup(f, safety, '2026-12-16T03:04:05+00:00', { [config]: users }, []);
    const intent = join(f.home, '.config', 'cloud.tessaro.varnelai', 'client-write-intent.json');
    writeFile(intent, JSON.stringify({ operation: 'restore', backupIds: [safety], source: cleaned.backupId, files: [config] }, null, 2));
    await f.restartProgram();
    await f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
    expect(existsSync(intent)).toBe(false);
    expect(readFileSync(config, 'utf8')).toBe(users);

    const { context2, page } = await openPageIn(language);
    await page.goto(f.program.url);
    const notice = page.getByTestId('client-recovery-notice');
    await notice.waitFor({ timeout: 15_000 });
    const said = await notice.innerText();
    expect(said).toContain(finished);
    expect(said).toContain(leftOut);
    mkdirSync(resultsFolder, { recursive: true });
    await page.screenshot({ path: join(resultsFolder, `recovery-finished-in-part-${language}.png`) });
    await context2.close();
  });
});

// The program stopped in the middle of a restore whose backup is gone since: the next start rolls
// it back whole from its safety backup, and keeps the file as it stood first, in a backup the
// notice names and the list shows.
describe('the notice of a restore the next start rolled back', () => {
  it.for([
    ['en', 'The files are back as they were before the restore.', (id: string) => `Backup ${id} keeps the files as they stood before this start put them back`],
    ['zh-CN', '文件已恢复为恢复之前的状态。', (id: string) => `备份 ${id} 保存着本次启动放回之前的文件`],
    ['zh-TW', '檔案已還原為還原之前的狀態。', (id: string) => `備份 ${id} 保存著本次啟動放回之前的檔案`],
  ] as const)('in %s names the backup of the files as they stood', async ([language, rolledBack, keptIn], context) => {
    const f = await start(context);
    if (!f) return;
    const config = join(f.home, '.codex', 'config.toml');
    writeFile(config, editedConfig);
    const safety = 'codex-desktop-20261216030405-0123456789abcdef0123456789abcdef-restore-safety';
    layOutBackup(f, safety, '2026-12-16T03:04:05+00:00', { [config]: usersConfig }, []);
    const gone = 'codex-desktop-20261215030405-0123456789abcdef0123456789abcdef-pre-apply';
    const intent = join(f.home, '.config', 'cloud.tessaro.varnelai', 'client-write-intent.json');
    writeFile(intent, JSON.stringify({ operation: 'restore', backupIds: [safety], source: gone, files: [config] }, null, 2));
    const before = backupIds(f);
    await f.restartProgram();
    await f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
    expect(existsSync(intent)).toBe(false);
    expect(readFileSync(config, 'utf8')).toBe(usersConfig);
    const made = backupIds(f).filter((id) => !before.includes(id));
    expect(made).toHaveLength(1);
    const kept = JSON.parse(readFileSync(join(backupsFolder(f), made[0], 'manifest.json'), 'utf8')) as { files: { backupName: string }[] };
    expect(readFileSync(join(backupsFolder(f), made[0], kept.files[0].backupName), 'utf8')).toBe(editedConfig);

    const { context2, page } = await openPageIn(language);
    await page.goto(f.program.url);
    const notice = page.getByTestId('client-recovery-notice');
    await notice.waitFor({ timeout: 15_000 });
    const said = await notice.innerText();
    expect(said).toContain(rolledBack);
    expect(said).toContain(keptIn(made[0]));
    mkdirSync(resultsFolder, { recursive: true });
    await page.screenshot({ path: join(resultsFolder, `recovery-rolled-back-${language}.png`) });
    await context2.close();
  });
});

// An apply's backup goes back whole, and its confirmation says so before the user agrees; a
// clean-up's backup takes back only the clean-up's change, and restored a second time, with its files
// already in place, says that rather than that it holds none.
describe('the confirmation of an apply backup and a backup restored again', () => {
  it.for([
    [
      'en',
      'This backup was made before a configuration was applied. Restoring it puts its files back whole, as they were then: whatever was written to them since is replaced. The files it replaces are kept in a safety backup first.',
      /^Configuration backup restored\. The files it replaced are kept in the safety backup of (.+)\.$/,
      (count: number) => (count === 1 ? 'The file of this backup is already in place: nothing was restored, and no safety backup was made.' : `The ${count} files of this backup are already in place: nothing was restored, and no safety backup was made.`),
    ],
    [
      'zh-CN',
      '此备份创建于应用配置之前。恢复会将其中的文件整份放回为当时的样子：此后写入这些文件的内容都会被替换。被替换的文件会先保存到安全配置备份中。',
      /^配置备份已恢复。被替换的文件保存在 (.+) 的安全配置备份中。$/,
      (count: number) => `此备份中的 ${count} 个文件均已就位：未恢复任何内容，也未创建安全配置备份。`,
    ],
    [
      'zh-TW',
      '此備份建立於套用設定之前。還原會將其中的檔案整份放回為當時的樣子：此後寫入這些檔案的內容都會被取代。被取代的檔案會先保存到安全設定備份中。',
      /^設定備份已還原。被取代的檔案保存在 (.+) 的安全設定備份中。$/,
      (count: number) => `此備份中的 ${count} 個檔案均已就位：未還原任何內容，也未建立安全設定備份。`,
    ],
  ] as const)('in %s says how each restores', async ([language, whole, restored, inPlace], context) => {
    const f = await start(context);
    if (!f) return;
    const config = join(f.home, '.codex', 'config.toml');
    writeFile(config, 'model_provider = "foreign"\n\n[model_providers.foreign]\nbase_url = "https://takeover.example.com/v1"\n');
    const cleaned = await f.invoke<{ backupId: string }>('purify_environment', { ids: ['codex:provider:foreign'] });
    expect(cleaned.backupId).not.toBe('');
    const applied = 'codex-desktop-20260102030405-0123456789abcdef0123456789abcdef-pre-apply';
    layOutBackup(f, applied, '2026-01-02T03:04:05+00:00', { [config]: usersConfig }, []);
    const listed = await f.invoke<{ id: string; fileCount: number }[]>('list_config_backups', {});
    const held = listed.find((backup) => backup.id === cleaned.backupId)?.fileCount ?? 0;
    expect(held).toBeGreaterThan(0);

    const { context2, page, answers } = await openBackups(f, language);
    const row = page.locator(`[data-testid="backup-row"][data-backup-id="${applied}"]`);
    await row.waitFor({ timeout: 15_000 });
    await row.getByTestId('backup-restore').click();
    const explained = page.getByTestId('backup-restore-explained');
    await explained.waitFor({ timeout: 15_000 });
    expect((await explained.innerText()).trim()).toBe(whole);
    mkdirSync(resultsFolder, { recursive: true });
    await page.screenshot({ path: join(resultsFolder, `restore-whole-confirmation-${language}.png`) });
    await page.getByTestId('backup-restore-dialog-cancel').click();

    // The clean-up's undo, then the same undo again: its file is in place already.
    await restore(page, cleaned.backupId, restored, `restore-undo-${language}`);
    expect(readFileSync(config, 'utf8')).toContain('[model_providers.foreign]');
    const after = backupIds(f);
    const said = await restore(page, cleaned.backupId, exactly(inPlace(held)), `restore-in-place-${language}`);
    expect(said).toBe(inPlace(held));
    await page.screenshot({ path: join(resultsFolder, `restore-already-in-place-${language}.png`) });
    expect(backupIds(f)).toEqual(after);
    expect((await Promise.all(answers))[1]).toEqual({ files: [], partialFiles: [], warnings: [] });
    await context2.close();
  });
});
