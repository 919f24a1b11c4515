import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { BackupsView } from '../../src/views/backups/BackupsView';
import { backupPurpose, officialRestoreToast, restoreSafetyBackup, restoreToast, sortBackups } from '../../src/views/backups/useBackups';
import { formatDateTime, I18nProvider, localizeMessage, makeTranslator, type Language } from '../../src/i18n';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';
import type { ClientRecord, OfficialLoginRestore } from '../../src/api/types';

const initialState = appStore.getState();

const backup = (id: string, clientId: string, createdAt: string) => ({ id, clientId, createdAt, fileCount: 1 });

describe('backups list order and filter', () => {
  const list = [
    backup('a', 'claude-desktop', '2026-01-01T00:00:00Z'),
    backup('c', 'purify', '2026-01-02T00:00:00Z'),
    backup('b', 'codex-desktop', '2026-01-02T00:00:00Z'),
    backup('d', 'codex-desktop', ''),
  ];
  it.each([
    ['all, newest first, equal times by the greater id', 'all', ['c', 'b', 'a', 'd']],
    ['one client only', 'codex-desktop', ['b', 'd']],
    ['a client without backups', 'claude', []],
  ])('%s', (_name, filter, ids) => {
    expect(sortBackups(list, filter).map((item) => item.id)).toEqual(ids);
  });
});

// A restore's safety backup is told apart from the backups of its client by what it was made before.
describe('what a backup was made for', () => {
  const cleanup = backup('purify-20261216121341', 'purify', '2026-12-16T12:13:41Z');
  const undoSafety = { ...backup('purify-20261216121500-0123456789abcdef0123456789abcdef-restore-safety', 'purify', '2026-12-16T12:15:00Z'), restoreOf: cleanup.id };
  const applied = backup('codex-desktop-20261216100000-0123456789abcdef0123456789abcdef-pre-apply', 'codex-desktop', '2026-12-16T10:00:00Z');
  const restoreSafety = { ...backup('codex-desktop-20261216110000-0123456789abcdef0123456789abcdef-restore-safety', 'codex-desktop', '2026-12-16T11:00:00Z'), restoreOf: applied.id };
  const list = [cleanup, undoSafety, applied, restoreSafety];
  it.each([
    ['en', undoSafety, list, (when: string) => `Safety backup before undoing the cleanup of ${when}`, cleanup.createdAt],
    ['zh-CN', undoSafety, list, (when: string) => `从 ${when} 的净化备份恢复前所做的安全备份`, cleanup.createdAt],
    ['zh-TW', undoSafety, list, (when: string) => `從 ${when} 的淨化備份還原前所做的安全備份`, cleanup.createdAt],
    ['en', restoreSafety, list, (when: string) => `Safety backup before restoring the backup of ${when}`, applied.createdAt],
    // The cleanup's own backup is gone: its id still names it.
    ['en', undoSafety, [undoSafety], () => `Safety backup before undoing the cleanup of ${cleanup.id}`, null],
    // An older safety backup that does not say which restore made it.
    ['zh-CN', { ...undoSafety, restoreOf: '' }, list, () => '从净化备份恢复前所做的安全备份', null],
  ] as const)('in %s names %s', (language, given, backups, said, restoredAt) => {
    const when = restoredAt === null ? '' : formatDateTime(restoredAt, language);
    expect(backupPurpose(given, backups, makeTranslator(language), language)).toBe(said(when));
  });

  it('says nothing more of a backup whose id tells what it is', () => {
    for (const other of [cleanup, applied]) expect(backupPurpose(other, list, makeTranslator('en'), 'en')).toBeNull();
  });
});

describe('official sign-in restore outcome', () => {
  const t = makeTranslator('en');
  const names: Record<string, string> = { 'claude-desktop': 'Claude Desktop', 'codex-desktop': 'ChatGPT Desktop' };
  const reply = (parts: Partial<OfficialLoginRestore>): OfficialLoginRestore => ({ restored: [], cleaned: [], kept: [], warnings: [], ...parts });
  it.each([
    [
      'a backup of its own put back, after a safety backup',
      reply({ restored: ['codex-desktop'] }),
      'success',
      'ChatGPT Desktop: the official login was restored from its backup. The configuration before the change was backed up first.',
    ],
    [
      'the relay settings removed, after a backup',
      reply({ cleaned: ['claude-desktop'] }),
      'success',
      'Claude Desktop: the Corvane settings were removed; it signs in on its own again. The configuration before the change was backed up first.',
    ],
    ['nothing to remove: no backup is spoken of', reply({ kept: ['codex-desktop'] }), 'info', 'ChatGPT Desktop: no Corvane settings were found, so nothing needed doing.'],
    ['a client the command does not handle', reply({}), 'info', 'Nothing was changed.'],
    [
      'one done, one failed: a warning naming both',
      reply({ restored: ['claude-desktop'], warnings: ['', 'codex-desktop: config.toml is not readable'] }),
      'warning',
      'Claude Desktop: the official login was restored from its backup. The configuration before the change was backed up first. The official login could not be restored everywhere: codex-desktop: config.toml is not readable',
    ],
    ['only a failure is an error', reply({ warnings: ['Codex config must be a TOML table'] }), 'error', 'The official login could not be restored everywhere: Codex config must be a TOML table'],
  ])('%s', (_name, outcome, kind, text) => {
    const toast = officialRestoreToast(outcome, t, (id) => names[id] ?? id);
    expect(toast.kind).toBe(kind);
    expect(toast.message).toBe(text);
    if (outcome.restored.length === 0 && outcome.cleaned.length === 0) expect(toast.message).not.toMatch(/backup|restored\./i);
  });

  it.each([
    ['zh-CN', '未发现 Corvane 配置，无需任何操作。', '已移除 Corvane 配置'],
    ['zh-TW', '未發現 Corvane 設定，無需任何操作。', '已移除 Corvane 設定'],
  ] as const)('speaks %s, the names and the failures in it too', (language, kept, cleaned) => {
    const translate = makeTranslator(language);
    const toast = officialRestoreToast(reply({ kept: ['codex-desktop'], cleaned: ['claude-desktop'] }), translate, (id) => names[id] ?? id);
    expect(toast.message).toContain(`ChatGPT Desktop：${kept}`);
    expect(toast.message).toContain(`Claude Desktop：${cleaned}`);
    expect(toast.message).not.toMatch(/[A-Za-z]{4,} [a-z]{3,}/);
    // Chinese sentences follow each other without a blank.
    expect(toast.message).not.toMatch(/。\s/);
    expect(toast.message).toContain('。');
  });
});

describe('official sign-in restore of a client set to another provider', () => {
  const names: Record<string, string> = { 'claude-desktop': 'Claude Desktop', 'codex-desktop': 'ChatGPT Desktop' };
  const reply: OfficialLoginRestore = { restored: [], cleaned: [], kept: ['claude-desktop', 'codex-desktop'], warnings: [] };
  it.each([
    ['en', 'ChatGPT Desktop: no Corvane settings were found, so nothing needed doing.', 'Claude Desktop: set to another provider, which was left as it is; it still uses that provider.'],
    ['zh-CN', 'ChatGPT Desktop：未发现 Corvane 配置，无需任何操作。', 'Claude Desktop：当前设为其他服务商，已保持不变，仍在使用该服务商。'],
    ['zh-TW', 'ChatGPT Desktop：未發現 Corvane 設定，無需任何操作。', 'Claude Desktop：目前設為其他服務商，已保持不變，仍在使用該服務商。'],
  ] as const)('says it was left with that provider, not that nothing was needed (%s)', (language, clean, elsewhere) => {
    const toast = officialRestoreToast(reply, makeTranslator(language), (id) => names[id] ?? id, (text) => text, (id) => id === 'claude-desktop');
    expect(toast.kind).toBe('info');
    expect(toast.message).toContain(clean);
    expect(toast.message).toContain(elsewhere);
    expect(toast.message).not.toContain('Claude Desktop: no Corvane');
  });
});

describe('the official sign-in restore dialog', () => {
  const claude = { id: 'claude-desktop', name: 'Claude Desktop', installed: true, configured: true, canImport: true };
  const report = (clients: { clientId: string; installs: string[] }[]) => ({
    status: 200,
    body: {
      duplicateUserInstall: clients.some((entry) => entry.installs.length > 1),
      installs: clients.flatMap((entry) => entry.installs),
      removable: clients.flatMap((entry) => entry.installs.slice(1)),
      message: 'no duplicate install detected',
      clients,
    },
  });

  async function openDialog(answer: Answer, language: Language = 'en', client: ClientRecord = claude) {
    appStore.setState(initialState, true);
    appStore.getState().setClients([client]);
    const bridge = installBridge({ list_config_backups: { status: 200, body: [] }, cleanup_duplicate_user_install: answer });
    render(
      <I18nProvider initialLanguage={language}>
        <BackupsView />
      </I18nProvider>,
    );
    fireEvent.click(await screen.findByTestId('backups-official'));
    await screen.findByTestId('official-login-dialog');
    await waitFor(() => expect(bridge.calls.map((call) => call.command)).toContain('cleanup_duplicate_user_install'));
    await act(async () => {});
  }

  afterEach(() => {
    cleanup();
    removeBridge();
  });

  it.each([
    ['installed once', report([{ clientId: 'claude-desktop', installs: ['/opt/Claude'] }])],
    ['not installed', report([])],
    ['installed twice, but another client', report([{ clientId: 'codex-desktop', installs: ['/opt/ChatGPT', '/home/ada/Applications/ChatGPT.AppImage'] }])],
    ['the detection failing', { status: 400, body: { code: 'toolOperationFailed', message: 'no', retryable: false } }],
  ])('warns of no second install when the client is %s', async (_name, answer) => {
    await openDialog(answer as Answer);
    const dialog = screen.getByTestId('official-login-dialog');
    expect(screen.queryByTestId('official-login-duplicates')).toBeNull();
    expect(dialog).not.toHaveTextContent(/installed in|home folder|Delete the/);
  });

  it.each([
    ['en', 'Claude Desktop is set to another provider. VarnelAI leaves that setting as it is, so Claude Desktop keeps using that provider.', "removes VarnelAI's Corvane settings"],
    ['zh-CN', 'Claude Desktop 当前设为其他服务商。VarnelAI 不会改动该配置，Claude Desktop 将继续使用该服务商。', '移除 VarnelAI 写入该客户端的 Corvane 配置'],
    ['zh-TW', 'Claude Desktop 目前設為其他服務商。VarnelAI 不會變更該設定，Claude Desktop 將繼續使用該服務商。', '移除 VarnelAI 寫入該用戶端的 Corvane 設定'],
  ] as const)('says what it removes, and that a client set to another provider stays with it (%s)', async (language, note, removes) => {
    await openDialog(report([]), language, { ...claude, configuredForRelay: false });
    const dialog = screen.getByTestId('official-login-dialog');
    expect(dialog).toHaveTextContent(removes);
    expect(dialog).not.toHaveTextContent(/third-party|第三方/);
    expect(screen.getByTestId('official-login-elsewhere')).toHaveTextContent(note);
  });

  it('has no such note for a client set to Corvane', async () => {
    await openDialog(report([]));
    expect(screen.queryByTestId('official-login-elsewhere')).toBeNull();
  });

  it('names both places when the client is installed twice', async () => {
    const places = ['/opt/Claude', '/home/ada/Applications/Claude-0.15.2-x86_64.AppImage'];
    await openDialog(report([{ clientId: 'claude-desktop', installs: places }]), 'zh-TW');
    const warning = await screen.findByTestId('official-login-duplicates');
    expect(warning).toHaveTextContent('Claude Desktop 安裝在多個位置：');
    for (const place of places) expect(warning).toHaveTextContent(place);
  });
});

describe('backup restore outcome', () => {
  const safety = backup('codex-desktop-20260102030405-0123456789abcdef0123456789abcdef-restore-safety', 'codex-desktop', '2026-01-02T03:04:05+00:00');
  const files = ['/home/ada/.codex/config.toml'];
  it.each([
    ['en', 'Configuration backup restored. The files it replaced are kept in the safety backup of', 'This backup holds no file to put back: nothing was restored, and no safety backup was made.'],
    ['zh-CN', '配置备份已恢复。被替换的文件保存在', '此备份中没有可恢复的文件：未恢复任何内容，也未创建安全配置备份。'],
    ['zh-TW', '設定備份已還原。被取代的檔案保存在', '此備份中沒有可還原的檔案：未還原任何內容，也未建立安全設定備份。'],
  ] as const)('in %s names the safety backup only when one was made', (language, restored, nothing) => {
    const t = makeTranslator(language);
    const made = restoreToast({ files, partialFiles: [], warnings: [] }, safety, t, language);
    expect(made.kind).toBe('success');
    expect(made.message).toContain(restored);
    expect(made.message).toContain(formatDateTime(safety.createdAt, language));
    const none = restoreToast({ files: [], partialFiles: [], warnings: [] }, null, t, language);
    expect(none).toEqual({ kind: 'info', message: nothing });
    const unnamed = restoreToast({ files, partialFiles: [], warnings: [] }, null, t, language);
    expect(unnamed.kind).toBe('success');
    expect(unnamed.message).not.toMatch(/safety|安全/);
  });

  // Restored again, a backup whose files are all in place already says so, not that it holds none.
  it.each([
    ['en', 'The 3 files of this backup are already in place: nothing was restored, and no safety backup was made.', 'The file of this backup is already in place: nothing was restored, and no safety backup was made.'],
    ['zh-CN', '此备份中的 3 个文件均已就位：未恢复任何内容，也未创建安全配置备份。', '此备份中的 1 个文件均已就位：未恢复任何内容，也未创建安全配置备份。'],
    ['zh-TW', '此備份中的 3 個檔案均已就位：未還原任何內容，也未建立安全設定備份。', '此備份中的 1 個檔案均已就位：未還原任何內容，也未建立安全設定備份。'],
  ] as const)('in %s says the files of a backup restored again are already in place', (language, three, one) => {
    const t = makeTranslator(language);
    const nothing = { files: [], partialFiles: [], warnings: [] };
    expect(restoreToast(nothing, null, t, language, (text) => text, 3)).toEqual({ kind: 'info', message: three });
    expect(restoreToast(nothing, null, t, language, (text) => text, 1)).toEqual({ kind: 'info', message: one });
    expect(restoreToast(nothing, null, t, language, (text) => text, 0).message).not.toBe(three);
  });

  // A file the restore left as it was is named in the page's language, and the restore is no success.
  const leftOut = '未恢复 ~/.codex/config.toml：备份之后它又在需要撤销的位置被改动，已保持现状。';
  it.each([
    [
      'en',
      'The configuration backup was restored in part. The files it replaced are kept in the safety backup of',
      'Nothing was restored. ',
      '~/.codex/config.toml was not restored: it was changed after the backup where the undo would write, so it was left as it is.',
    ],
    ['zh-CN', '配置备份已部分恢复。被替换的文件保存在', '未恢复任何文件。', leftOut],
    ['zh-TW', '設定備份已部分還原。被取代的檔案保存在', '未還原任何檔案。', '未還原 ~/.codex/config.toml：備份之後它又在需要還原的位置被改動，已保持現狀。'],
  ] as const)('in %s warns of what a restore left as it was', (language, partly, nothingRestored, warning) => {
    const t = makeTranslator(language);
    const localize = (text: string) => localizeMessage(text, language);
    const partial = restoreToast({ files: ['/home/ada/.codex/auth.json'], partialFiles: [], warnings: [leftOut] }, safety, t, language, localize);
    expect(partial.kind).toBe('warning');
    expect(partial.message).toContain(partly);
    expect(partial.message).toContain(formatDateTime(safety.createdAt, language));
    expect(partial.message.endsWith(warning)).toBe(true);
    expect(restoreToast({ files: [], partialFiles: [], warnings: [leftOut] }, safety, t, language, localize)).toEqual({ kind: 'warning', message: nothingRestored + warning });
  });

  // An undo that wrote a file with part of it left out says it restored in part, never "nothing",
  // names the file, and gives what it left out as sentences of the page's language, stops included.
  const database = '/home/ada/.cc-switch/cc-switch.db';
  const providerLeftOut = 'CC Switch 此后又用了 providers（app_type=claude-desktop, id=p1）';
  const settingsLeftOut = '~/.cc-switch/settings.json 的 currentProviderClaudeDesktop 未放回：它指向的服务商「p1」未随数据库放回';
  it.each([
    ['en', 'Restored in part: ~/.cc-switch/cc-switch.db.', 'What the restore replaced is kept in the safety backup of'],
    ['zh-CN', '部分恢复：~/.cc-switch/cc-switch.db。', '恢复所替换的内容保存在'],
    ['zh-TW', '部分還原：~/.cc-switch/cc-switch.db。', '還原所取代的內容保存在'],
  ] as const)('in %s says a partial undo restored in part', (language, inPart, kept) => {
    const t = makeTranslator(language);
    const localize = (text: string) => localizeMessage(text, language);
    const restore = { files: [database], partialFiles: ['~/.cc-switch/cc-switch.db'], warnings: [providerLeftOut, settingsLeftOut] };
    const made = restoreToast(restore, safety, t, language, localize);
    expect(made.kind).toBe('warning');
    expect(made.message.startsWith(inPart)).toBe(true);
    expect(made.message).toContain(kept);
    expect(made.message).toContain(formatDateTime(safety.createdAt, language));
    expect(made.message).not.toMatch(/Nothing was restored|未恢复任何文件|未還原任何檔案/);
    // Every warning is a sentence of its own: none runs into the next without its stop.
    for (const warning of restore.warnings) expect(made.message).toContain(localize(warning).replace(/[.。]$/, '') + (language === 'en' ? '. ' : '。'));
    // Without a safety backup to name, the toast ends with the last thing left out.
    const unnamed = restoreToast(restore, null, t, language, localize);
    expect(unnamed.message.startsWith(inPart)).toBe(true);
    expect(unnamed.message).not.toContain(kept);
    expect(unnamed.message.endsWith(language === 'en' ? '.' : '。')).toBe(true);
  });

  // What decides the toast's first sentence: whether anything was written, and whether in part.
  it.each([
    ['nothing written', [], [], ['left out'], 'warning', 'Nothing was restored.'],
    ['written whole, another file left out', [database], [], ['left out'], 'warning', 'The configuration backup was restored in part.'],
    ['written in part', [database], ['~/.cc-switch/cc-switch.db'], ['left out'], 'warning', 'Restored in part: ~/.cc-switch/cc-switch.db.'],
    ['two written in part', [database, '/home/ada/.cc-switch/settings.json'], ['~/.cc-switch/cc-switch.db', '~/.cc-switch/settings.json'], ['left out'], 'warning', 'Restored in part: ~/.cc-switch/cc-switch.db, ~/.cc-switch/settings.json.'],
    ['written whole', [database], [], [], 'success', 'Configuration backup restored.'],
  ] as const)('with %s it begins as it should', (_name, written, partial, warnings, kind, first) => {
    const made = restoreToast({ files: [...written], partialFiles: [...partial], warnings: [...warnings] }, null, makeTranslator('en'), 'en');
    expect(made.kind).toBe(kind);
    expect(made.message.startsWith(first)).toBe(true);
  });

  // The restore began at 03:04:05.600 of the day; the safety backup carries its time to the second.
  const restored = backup('codex-desktop-20260101000000-00000000000000000000000000000000-pre-apply', 'codex-desktop', '2026-01-01T00:00:00+00:00');
  const began = Date.parse('2026-01-02T03:04:05.600Z');
  const safetyOf = (id: string, clientId: string, createdAt: string) => backup(`${clientId}-${id}-restore-safety`, clientId, createdAt);
  it.each([
    ['the one made since the restore began, in the second it began', [safety, restored], safety.id],
    [
      'the newest of those made since',
      [safetyOf('b', 'codex-desktop', '2026-01-02T03:04:07.5+00:00'), safetyOf('a', 'codex-desktop', '2026-01-02T03:04:06+00:00'), restored],
      'codex-desktop-b-restore-safety',
    ],
    ['none made before the restore began', [safetyOf('old', 'codex-desktop', '2026-01-02T03:04:04+00:00'), restored], null],
    ['none of another client', [safetyOf('other', 'claude-desktop', '2026-01-02T03:04:06+00:00'), restored], null],
    ['none that is no restore-safety backup', [backup('codex-desktop-x-pre-apply', 'codex-desktop', '2026-01-02T03:04:06+00:00'), restored], null],
  ])('finds %s', (_name, listed, id) => {
    expect(restoreSafetyBackup(listed, restored, began)?.id ?? null).toBe(id);
  });
});

describe('the restore confirmation', () => {
  afterEach(() => {
    cleanup();
    removeBridge();
  });

  // An apply's backup goes back whole: the dialog says so, and where what it replaces goes. A
  // cleanup's or a reset's backup takes back only its operation's change, and is not said to.
  it.each([
    ['an apply', backup('codex-desktop-20260101000000-00000000000000000000000000000000-pre-apply', 'codex-desktop', '2026-01-01T00:00:00Z'), 'en', 'puts its files back whole, as they were then: whatever was written to them since is replaced. The files it replaces are kept in a safety backup first.'],
    ['an apply', backup('codex-desktop-20260101000000-00000000000000000000000000000000-pre-apply', 'codex-desktop', '2026-01-01T00:00:00Z'), 'zh-CN', '恢复会将其中的文件整份放回为当时的样子：此后写入这些文件的内容都会被替换。被替换的文件会先保存到安全配置备份中。'],
    ['an apply', backup('codex-desktop-20260101000000-00000000000000000000000000000000-pre-apply', 'codex-desktop', '2026-01-01T00:00:00Z'), 'zh-TW', '還原會將其中的檔案整份放回為當時的樣子：此後寫入這些檔案的內容都會被取代。被取代的檔案會先保存到安全設定備份中。'],
    ['a reset', backup('codex-desktop-20260101000000-00000000000000000000000000000000-pre-reset', 'codex-desktop', '2026-01-01T00:00:00Z'), 'en', 'Restore this configuration backup? The current configuration will be backed up first.'],
    ['a cleanup', backup('purify-20260102000000', 'purify', '2026-01-02T00:00:00Z'), 'en', 'Restore this configuration backup? The current configuration will be backed up first.'],
  ] as const)('of %s in %s says how it restores', async (_name, listed, language, said) => {
    appStore.setState(initialState, true);
    installBridge({ list_config_backups: () => ({ status: 200, body: [listed] }) });
    render(
      <I18nProvider initialLanguage={language}>
        <BackupsView />
      </I18nProvider>,
    );
    await screen.findByTestId('backup-row');
    fireEvent.click(screen.getByTestId('backup-restore'));
    await screen.findByTestId('backup-restore-dialog');
    expect(screen.getByTestId('backup-restore-explained').textContent).toContain(said);
  });
});

describe('restoring a backup of the environment cleanup', () => {
  const cleanupBackup = backup('purify-20260102000000', 'purify', '2026-01-02T00:00:00Z');

  afterEach(() => {
    cleanup();
    removeBridge();
  });

  // The safety backup a restore makes, as the list shows it once the restore answered.
  let safetyMadeAt = '';
  const safetyId = 'purify-20260102000001-0123456789abcdef0123456789abcdef-restore-safety';
  const restoreMaking = (files: string[]) => () => {
    if (files.length > 0) safetyMadeAt = new Date().toISOString();
    return { status: 200, body: files };
  };

  it.each([
    [
      'restores it like a client backup and names the safety backup the list shows',
      restoreMaking(['/home/ada/.codex/config.toml']),
      'success',
      (): string => `Configuration backup restored. The files it replaced are kept in the safety backup of ${formatDateTime(safetyMadeAt, 'en')}.`,
    ],
    [
      'says that a backup of nothing restored nothing',
      restoreMaking([]),
      'info',
      (): string => 'This backup holds no file to put back: nothing was restored, and no safety backup was made.',
      0,
    ],
    [
      'says that the files of a backup undone before are already in place',
      restoreMaking([]),
      'info',
      (): string => 'The 3 files of this backup are already in place: nothing was restored, and no safety backup was made.',
      3,
    ],
    [
      'says why when the back end refuses it',
      {
        status: 400,
        body: {
          code: 'toolOperationFailed',
          message: 'cc-switch（进程 4242）正在使用 ~/.cc-switch/cc-switch.db，未恢复任何文件。请先退出 CC Switch 再重试。',
          retryable: false,
        },
      },
      'error',
      (): string => 'cc-switch (process 4242) has ~/.cc-switch/cc-switch.db open, so nothing was restored. Quit CC Switch and try again.',
    ],
  ])('%s', async (_name, answer, kind, text, held: number = 1) => {
    appStore.setState(initialState, true);
    safetyMadeAt = '';
    const cleanupHolding = { ...cleanupBackup, fileCount: held };
    const listed = () => ({
      status: 200,
      body: safetyMadeAt === '' ? [cleanupHolding] : [backup(safetyId, 'purify', safetyMadeAt), cleanupHolding],
    });
    const bridge = installBridge({ list_config_backups: listed, restore_config_backup: answer });
    render(
      <I18nProvider initialLanguage="en">
        <BackupsView />
      </I18nProvider>,
    );
    const row = await screen.findByTestId('backup-row');
    expect(row).toHaveTextContent('Environment Cleanup');
    fireEvent.click(screen.getByTestId('backup-restore'));
    const dialog = await screen.findByTestId('backup-restore-dialog');
    expect(dialog).toHaveTextContent('Backup of the Environment Cleanup configuration');
    fireEvent.click(screen.getByTestId('backup-restore-dialog-confirm'));
    await waitFor(() => expect(appStore.getState().toasts.map((toast) => toast.kind)).toContain(kind));
    const restores = bridge.calls.filter((call) => call.command === 'restore_config_backup');
    expect(restores.map((call) => call.args)).toEqual([{ id: cleanupBackup.id }]);
    expect(appStore.getState().toasts.find((toast) => toast.kind === kind)?.message).toBe(text());
  });
});
