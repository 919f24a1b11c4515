// The Codex history view against the stand-in bridge: what it sends, and how it shows replies
// in the shape the back end gives them.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { I18nProvider } from '../../src/i18n';
import { CodexHistoryView } from '../../src/views/codex/CodexHistoryView';
import { installBridge, removeBridge } from '../support/bridgeStub';

const settings = {
  restorePinnedProjects: true,
  keepCount: 10,
  pinnedProjects: [],
  targetProvider: null,
  dryRun: false,
  syncSessionFiles: true,
  syncWorkspace: true,
};

const report = (overrides: Record<string, unknown> = {}) => ({
  currentProvider: 'morvale',
  configuredProviders: ['morvale', 'openai'],
  rolloutProviders: ['openai'],
  databaseProviders: ['(missing)', 'openai'],
  sessionFiles: 4,
  archivedSessionFiles: 1,
  databases: ['/home/you/.codex/state_5.sqlite'],
  backups: ['restore-20261214-001500', 'restore-20261213-231000'],
  settings,
  preview: true,
  warnings: [],
  status: 'skipped',
  message: 'inspection completed',
  skippedLockedRolloutFiles: 0,
  sqliteRowsUpdated: 0,
  restoredPinnedProjects: [],
  skippedPinnedProjects: [],
  encryptedContentWarning: null,
  backupDir: null,
  cleanupWarning: null,
  ...overrides,
});

function renderView(language: 'en' | 'zh-CN' | 'zh-TW' = 'en') {
  return render(
    <I18nProvider initialLanguage={language}>
      <CodexHistoryView />
    </I18nProvider>,
  );
}

afterEach(() => {
  removeBridge();
  appStore.setState({ toasts: [] });
});

describe('CodexHistoryView', () => {
  it('inspects on mount and lists the providers and backups of the reply', async () => {
    const bridge = installBridge({ inspect_codex_history: { status: 200, body: report() } });
    renderView();
    await screen.findByText('restore-20261214-001500');
    expect(bridge.calls[0]).toMatchObject({ command: 'inspect_codex_history', args: { options: { keepCount: 5 } } });
    expect(screen.getByText('(missing)')).toBeInTheDocument();
    expect(screen.getByText('morvale, openai')).toBeInTheDocument();
  });

  it.each([
    ['a name other than the id: the name, with the id beside it', 'Morvane', 'Morvane (id: morvale)'],
    ['no name in the file: the id', null, 'morvale'],
  ])('shows the current provider as config.toml names it: %s', async (_name, name, shown) => {
    installBridge({ inspect_codex_history: { status: 200, body: report({ currentProviderName: name }) } });
    renderView();
    expect(await screen.findByTestId('history-current-provider')).toHaveTextContent(new RegExp(`^${shown.replace(/[()]/g, '\\$&')}$`));
  });

  it('shows a finished sync as success with the pinned projects the reply lists', async () => {
    const bridge = installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: {
        status: 200,
        body: report({
          status: 'sync',
          preview: false,
          sync: true,
          sqliteRowsUpdated: 8,
          restoredPinnedProjects: ['/home/you/app'],
          skippedPinnedProjects: ['/home/you/.codex'],
          backupDir: '/home/you/.codex/backups_state/provider-sync/restore-20261214-002000',
        }),
      },
    });
    renderView();
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByRole('button', { name: /Synchronize/ }));
    fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    const card = await screen.findByTestId('history-result');
    // Rows moved and no session file: said of the rows.
    expect(card).toHaveTextContent('Database rows synchronized');
    expect(card.querySelector('.vp-badge-success')).not.toBeNull();
    expect(screen.getByTestId('history-restored-pinned')).toHaveTextContent('/home/you/app');
    expect(screen.getByTestId('history-skipped-pinned')).toHaveTextContent('/home/you/.codex');
    const sync = bridge.calls.find((call) => call.command === 'sync_codex_history');
    expect(sync?.args.options).toEqual(settings);
  });

  // What a sync that moved conversations changed, rows and files apart.
  const changed = { sqliteRowsUpdated: 2, rewrittenSessionFiles: 1 };
  const linkedSession = '~/.codex/sessions/2025/09/30/rollout-linked.jsonl';
  const stoppedAtLink = {
    status: 'sync',
    preview: false,
    sync: true,
    rewriteStoppedAt: linkedSession,
    skippedLockedRolloutFiles: 1,
    skippedRolloutFiles: [{ path: linkedSession, reason: 'link' }],
    warnings: ['Links are not allowed in managed history paths: /home/you/.codex/sessions/2025/09/30/rollout-linked.jsonl'],
  };
  const syncEndings: [string, 'en' | 'zh-CN' | 'zh-TW', Record<string, unknown>, string, string, string][] = [
    [
      'a home whose config.toml names no provider: skipped, and why',
      'en',
      { status: 'skipped', preview: false, skipped: true, message: 'Codex model_provider is invalid' },
      'warning',
      'Skipped',
      "History synchronization was skipped. Codex's config.toml names no model provider (model_provider), so there is none to move the history to. Nothing was changed.",
    ],
    [
      'the same in Simplified Chinese',
      'zh-CN',
      { status: 'skipped', preview: false, skipped: true, message: 'Codex model_provider is invalid' },
      'warning',
      '已跳过',
      '已跳过历史会话同步。Codex 的 config.toml 未指定模型服务商（model_provider），历史会话没有可迁移的目标。未做任何更改。',
    ],
    [
      'no Codex home, in Traditional Chinese',
      'zh-TW',
      { status: 'disabled', preview: false, disabled: true, message: 'Codex home does not exist' },
      'warning',
      '已略過',
      '已略過歷史對話同步。Codex 主目錄尚不存在。未做任何變更。',
    ],
    [
      'a run that could not update a database and left backups behind',
      'en',
      { status: 'sync', preview: false, sync: true, warnings: ['pruned 2 backup(s)', 'database lock failed: /home/you/.codex/history.sqlite'], cleanupWarning: 'cannot remove restore-1', ...changed },
      'warning',
      'Synchronized with problems',
      'Historical sessions synchronized, but 2 problems need a look: see the result below.',
    ],
    [
      'two skipped session files, each named in its own line, beside another problem: each counted once',
      'en',
      {
        status: 'sync',
        preview: false,
        sync: true,
        ...changed,
        skippedLockedRolloutFiles: 2,
        warnings: [
          '~/.codex/sessions/2025/09/30/rollout-f1.jsonl is not a regular file',
          '~/.codex/sessions/2025/09/30/rollout-f2.JSONL is a folder, not a file',
          'database lock failed: /home/you/.codex/history.sqlite',
        ],
      },
      'warning',
      'Synchronized with problems',
      'Historical sessions synchronized, but 3 problems need a look: see the result below.',
    ],
    [
      'two session files skipped while Codex wrote them, which no line names',
      'en',
      { status: 'sync', preview: false, sync: true, skippedLockedRolloutFiles: 2, ...changed },
      'warning',
      'Synchronized with problems',
      'Historical sessions synchronized, but 2 problems need a look: see the result below.',
    ],
    [
      'housekeeping notes alone are no problem',
      'en',
      { status: 'sync', preview: false, sync: true, warnings: ['pruned 2 backup(s)'], ...changed },
      'success',
      'Historical sessions synchronized.',
      'Historical sessions synchronized.',
    ],
    [
      'only database rows moved: said of the rows, never as synchronized sessions',
      'en',
      { status: 'sync', preview: false, sync: true, sqliteRowsUpdated: 3 },
      'success',
      'Database rows synchronized',
      "The conversations' database rows now name morvale; no session file needed rewriting.",
    ],
    [
      'only session files rewritten, in Simplified Chinese',
      'zh-CN',
      { status: 'sync', preview: false, sync: true, rewrittenSessionFiles: 2 },
      'success',
      '会话文件已同步',
      '会话文件现已指向 morvale；没有需要更改的数据库行。',
    ],
    [
      'only a pinned project put back, in Traditional Chinese',
      'zh-TW',
      { status: 'sync', preview: false, sync: true, addedSidebarProjects: 1, restoredPinnedProjects: ['/home/you/p'] },
      'success',
      '工作區已更新',
      '已更新 Codex 的工作區；沒有需要移到 morvale 的對話。',
    ],
    ['a status the page does not know', 'en', { status: 'paused', preview: false }, 'warning', 'paused', 'Synchronization ended as “paused”: see the result below.'],
    [
      'a rewrite a link stopped: said as stopped, never as synchronized, the link its one problem',
      'en',
      stoppedAtLink,
      'warning',
      'Stopped at a link',
      `Synchronization stopped before any session file was rewritten: ${linkedSession} is a link, and the sync never follows one. The conversations of the files it left kept their rows as they were: see the result below.`,
    ],
    [
      'the same in Simplified Chinese',
      'zh-CN',
      stoppedAtLink,
      'warning',
      '在链接处停止',
      `同步在改写任何会话文件之前停止：${linkedSession} 是链接，同步从不跟随链接。未改写的文件所属的会话，其数据库行保持原样，详见下方结果。`,
    ],
    [
      'a run that changed nothing and met problems: nothing changed, never synchronized',
      'zh-TW',
      { status: 'sync', preview: false, sync: true, warnings: ['Not a Codex history database: ~/.codex/state_5.sqlite'], skippedLockedRolloutFiles: 1 },
      'warning',
      '未做任何變更',
      '未做任何變更，有 2 個問題需要查看，詳見下方結果。',
    ],
    [
      'a run that found every conversation at the provider already',
      'en',
      { status: 'sync', preview: false, sync: true, warnings: ['pruned 2 backup(s)'] },
      'info',
      'Nothing changed',
      'Nothing was changed: no conversation needed moving to morvale.',
    ],
  ];
  it.each(syncEndings)('says how a sync ended: %s', async (_name, language, reply, kind, badge, message) => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: { status: 200, body: report(reply) },
    });
    render(
      <I18nProvider initialLanguage={language}>
        <CodexHistoryView />
      </I18nProvider>,
    );
    await screen.findByText('restore-20261214-001500');
    // The page head's primary button, whatever the language calls it.
    fireEvent.click(document.querySelector('.vp-page-head .vp-btn-primary')!);
    fireEvent.click(within(await screen.findByRole('dialog')).getAllByRole('button').at(-1)!);
    const card = await screen.findByTestId('history-result');
    expect(screen.getByTestId('history-result-status')).toHaveTextContent(badge);
    expect(card.querySelector('.vp-badge-success') !== null).toBe(kind === 'success');
    await waitFor(() => expect(appStore.getState().toasts.map((toast) => [toast.kind, toast.message])).toContainEqual([kind, message]));
    if (kind !== 'success') {
      expect(screen.getByTestId('history-result-reason')).toHaveTextContent(message);
      expect(appStore.getState().toasts.map((toast) => toast.message)).not.toContain('Historical sessions synchronized.');
    }
  });

  it('names the link that stopped a rewrite among the skipped files, not again as a warning, and counts rows and files apart', async () => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: { status: 200, body: report({ ...stoppedAtLink, sqliteRowsUpdated: 1 }) },
    });
    renderView('zh-TW');
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(document.querySelector('.vp-page-head .vp-btn-primary')!);
    fireEvent.click(within(await screen.findByRole('dialog')).getAllByRole('button').at(-1)!);
    const card = await screen.findByTestId('history-result');
    expect(within(card).getAllByTestId('history-result-skipped-file').map((line) => line.textContent)).toEqual([
      `${linkedSession}：是連結，不會跟隨：同步在此停止`,
    ]);
    expect(within(card).queryAllByTestId('history-result-warning')).toEqual([]);
    expect(card).not.toHaveTextContent('Links are not allowed');
    expect(within(card).getByTestId('history-result-summary')).toHaveTextContent('已變更的資料庫列：1。已改寫的對話檔案：0。');
    expect(within(card).getByTestId('history-result-status')).toHaveTextContent('在連結處停止');
  });

  it('keeps every folder name of the backup path whole, breaking only after a slash', async () => {
    const backupDir = '/tmp/homes/hist-en2/.codex/backups_state/provider-sync/restore-20261214-002000';
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: { status: 200, body: report({ status: 'sync', preview: false, sync: true, ...changed, backupDir }) },
    });
    renderView();
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByRole('button', { name: /Synchronize/ }));
    fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    const shown = await screen.findByTestId('history-result-backup-path');
    expect(shown.textContent).toBe(backupDir);
    // Each piece is one unbroken run of text; the only places a line may end are the <wbr>s after a "/".
    const pieces = [...shown.querySelectorAll(':scope > .vp-path-part')].map((piece) => piece.textContent);
    expect(pieces).toEqual(['/tmp/', 'homes/', 'hist-en2/', '.codex/', 'backups_state/', 'provider-sync/', 'restore-20261214-002000']);
    expect(shown.querySelectorAll(':scope > wbr')).toHaveLength(pieces.length - 1);
  });

  it('refuses a retention of 0 before calling the back end', async () => {
    const bridge = installBridge({ inspect_codex_history: { status: 200, body: report() } });
    renderView();
    await screen.findByText('restore-20261214-001500');
    fireEvent.change(document.getElementById('keep-count')!, { target: { value: '' } });
    expect(screen.getAllByText('Enter a whole number from 1 to 1,000.').length).toBeGreaterThan(0);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Save/ }));
    });
    fireEvent.click(screen.getByRole('button', { name: /Delete old|Clean/i }));
    const cleanup = screen.getByRole('dialog');
    expect(cleanup.querySelector('.vp-btn-danger')).toBeDisabled();
    await waitFor(() => expect(appStore.getState().toasts.length).toBeGreaterThan(0));
    expect(bridge.calls.map((call) => call.command)).not.toContain('save_codex_history_settings');
    expect(bridge.calls.map((call) => call.command)).not.toContain('prune_codex_history_backups');
  });

  it('shows a keep count as typed and refuses one that is not a whole number, under the field', async () => {
    const bridge = installBridge({
      inspect_codex_history: { status: 200, body: report() },
      save_codex_history_settings: { status: 200, body: null },
    });
    renderView();
    await screen.findByText('restore-20261214-001500');
    const keep = document.getElementById('keep-count') as HTMLInputElement;
    const saves = () => bridge.calls.filter((call) => call.command === 'save_codex_history_settings');
    for (const typed of ['abc', '2a5', '-3']) {
      fireEvent.change(keep, { target: { value: typed } });
      expect(keep.value).toBe(typed);
      expect(keep).toHaveAttribute('aria-invalid', 'true');
      expect(screen.getByTestId('keep-count-error')).toHaveTextContent('Enter a whole number from 1 to 1,000.');
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: /Save/ }));
      });
      expect(saves()).toHaveLength(0);
    }
    // Nor does a sync run on the last count that was accepted.
    fireEvent.click(screen.getByRole('button', { name: /Synchronize/ }));
    await act(async () => {
      fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    });
    expect(bridge.calls.map((call) => call.command)).not.toContain('sync_codex_history');
    fireEvent.change(keep, { target: { value: '25' } });
    expect(screen.queryByTestId('keep-count-error')).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Save/ }));
    });
    await waitFor(() => expect(saves()).toHaveLength(1));
    expect((saves()[0].args.settings as { keepCount: number }).keepCount).toBe(25);
  });

  it('restores the chosen backup by its id and inspects again', async () => {
    const bridge = installBridge({
      inspect_codex_history: { status: 200, body: report() },
      restore_codex_history_backup: {
        status: 200,
        body: { safetyBackupDir: '/x', restoredDatabases: 2, restoredSessionFiles: 5, warnings: [] },
      },
    });
    renderView();
    await screen.findByText('restore-20261213-231000');
    fireEvent.click(screen.getAllByRole('button', { name: 'Restore' })[1]);
    fireEvent.click(await screen.findByTestId('history-restore-dialog-confirm'));
    await waitFor(() =>
      expect(appStore.getState().toasts.map((toast) => toast.message)).toContain('Restored history files: 5; databases: 2.'),
    );
    const restore = bridge.calls.find((call) => call.command === 'restore_codex_history_backup');
    expect(restore?.args.backupId).toBe('restore-20261213-231000');
    await waitFor(() => expect(bridge.calls.filter((call) => call.command === 'inspect_codex_history').length).toBe(2));
  });

  const restoreEndings: [string, 'en' | 'zh-CN' | 'zh-TW', number, number, string[]][] = [
    ['no file deleted since: nothing said of one', 'en', 0, 0, ['Restored history files: 5; databases: 1.']],
    ['one missing file, in the singular', 'en', 1, 0, ['Restored history files: 5; databases: 1.', 'Put back 1 conversation whose file went missing since the sync.']],
    ['two missing files, in the plural', 'en', 2, 0, ['Restored history files: 5; databases: 1.', 'Put back 2 conversations whose file went missing since the sync.']],
    [
      'conversations deleted in Codex, and no count read into the next sentence',
      'en',
      0,
      2,
      ['Restored history files: 5; databases: 1.', 'Conversations deleted in Codex since the sync stay deleted: 2.'],
    ],
    [
      'in Simplified Chinese',
      'zh-CN',
      1,
      2,
      ['已恢复 5 个历史文件和 1 个数据库。', '已找回同步后文件丢失的 1 个会话。', '同步后在 Codex 中删除的 2 个会话保持删除。'],
    ],
    [
      'in Traditional Chinese',
      'zh-TW',
      3,
      1,
      ['已還原 5 個歷史檔案和 1 個資料庫。', '已找回同步後檔案遺失的 3 個對話。', '同步後在 Codex 中刪除的 1 個對話維持刪除。'],
    ],
  ];

  it.each(restoreEndings)('says what a restore put back and left deleted, in its toast and its result card: %s', async (_name, language, deleted, kept, lines) => {
    const said = lines.join(language === 'en' ? ' ' : '');
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      restore_codex_history_backup: {
        status: 200,
        body: {
          safetyBackupDir: '/home/you/.codex/backups_state/provider-sync/restore-20261214-003000',
          restoredDatabases: 1,
          restoredSessionFiles: 5,
          restoredDeletedSessionFiles: deleted,
          keptDeletedConversations: kept,
          restoredPinnedProjects: [],
          skippedPinnedProjects: [],
          updatedWorkspaceRoots: 0,
          addedSidebarProjects: 0,
          warnings: [],
        },
      },
    });
    renderView(language);
    await screen.findByText('restore-20261213-231000');
    fireEvent.click(screen.getAllByTestId('history-restore')[0]);
    fireEvent.click(await screen.findByTestId('history-restore-dialog-confirm'));
    await waitFor(() => expect(appStore.getState().toasts).toContainEqual(expect.objectContaining({ kind: 'success', message: said })));
    const card = await screen.findByTestId('history-result');
    expect(card).toHaveAttribute('data-kind', 'restore');
    // Each sentence on its own line.
    expect([...within(card).getByTestId('history-result-summary').querySelectorAll('p')].map((line) => line.textContent)).toEqual(lines);
    expect(within(card).getByTestId('history-result-safety-backup')).toHaveTextContent('restore-20261214-003000');
  });

  it('replaces the result of the sync by the restore that follows, and says in its dialog what a restore keeps', async () => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: { status: 200, body: report({ status: 'sync', preview: false, sqliteRowsUpdated: 8 }) },
      restore_codex_history_backup: {
        status: 200,
        body: { safetyBackupDir: '/x', restoredDatabases: 1, restoredSessionFiles: 2, restoredDeletedSessionFiles: 1, warnings: [] },
      },
    });
    renderView();
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    await waitFor(() => expect(screen.getByTestId('history-result-status')).toHaveTextContent('Database rows synchronized'));
    expect(screen.getByTestId('history-result')).toHaveTextContent('Updated rows');

    fireEvent.click(screen.getAllByTestId('history-restore')[0]);
    const dialog = await screen.findByTestId('history-restore-dialog');
    expect(dialog).toHaveTextContent('puts back the provider that the synchronized conversations had before the sync');
    expect(dialog).toHaveTextContent('conversations started, archived or renamed since the sync, are kept');
    expect(dialog).not.toHaveTextContent(/may temporarily disappear/);
    fireEvent.click(screen.getByTestId('history-restore-dialog-confirm'));
    await waitFor(() => expect(screen.getByTestId('history-result-status')).toHaveTextContent('Backup restored'));
    const cards = screen.getAllByTestId('history-result');
    expect(cards).toHaveLength(1);
    expect(cards[0]).not.toHaveTextContent('Updated rows');
    expect(cards[0]).toHaveTextContent('Messages, and conversations started, archived or renamed since the sync, were kept.');
    expect(within(cards[0]).getByText('Missing since, put back').nextSibling).toHaveTextContent('1');
  });

  const refusals: [string, 'en' | 'zh-CN' | 'zh-TW', string, string][] = [
    [
      'a restore, in English',
      'en',
      'codex (process 4242) has ~/.codex/state_5.sqlite open. Close Codex, then restore again.',
      'codex (process 4242) has ~/.codex/state_5.sqlite open. Close Codex, then restore again.',
    ],
    [
      'a restore, in Simplified Chinese',
      'zh-CN',
      'codex (process 4242) has ~/.codex/state_5.sqlite open. Close Codex, then restore again.',
      'codex（进程 4242）正在使用 ~/.codex/state_5.sqlite。请先关闭 Codex，再重新恢复。',
    ],
    [
      'a restore, in Traditional Chinese',
      'zh-TW',
      'codex (process 4242) has ~/.codex/state_5.sqlite open. Close Codex, then restore again.',
      'codex（處理程序 4242）正在使用 ~/.codex/state_5.sqlite。請先關閉 Codex，再重新還原。',
    ],
  ];
  it.each(refusals)('leaves a refused run said in a lasting alert, and no earlier result as the state: %s', async (_name, language, refusal, shown) => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: { status: 200, body: report({ status: 'sync', preview: false, sqliteRowsUpdated: 8 }) },
      restore_codex_history_backup: { status: 400, body: { code: 'toolOperationFailed', message: refusal, retryable: false } },
    });
    renderView(language);
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    await screen.findByTestId('history-result');

    fireEvent.click(screen.getAllByTestId('history-restore')[0]);
    fireEvent.click(await screen.findByTestId('history-restore-dialog-confirm'));
    expect(await screen.findByTestId('history-error')).toHaveTextContent(shown);
    expect(screen.queryByTestId('history-result')).toBeNull();
    await waitFor(() => expect(appStore.getState().toasts).toContainEqual(expect.objectContaining({ kind: 'error', message: refusal })));
    // Only the refusal is told: the sync's success went with it, and no success came of the restore.
    expect(appStore.getState().toasts.map((toast) => toast.kind)).toEqual(['error']);
  });

  it('says the diagnostics, providers and backups are an earlier inspection\'s while the last one failed', async () => {
    const stopped =
      '~/projects/remote stopped answering during the inspection (its file system is not responding): the inspection was stopped. Nothing was changed.';
    let inspections = 0;
    installBridge({
      inspect_codex_history: () => {
        inspections += 1;
        return inspections === 2
          ? { status: 400, body: { code: 'toolOperationFailed', message: stopped, retryable: false } }
          : { status: 200, body: report() };
      },
    });
    renderView('zh-CN');
    await screen.findByText('restore-20261214-001500');
    expect(screen.queryByTestId('history-earlier-inspection')).toBeNull();

    fireEvent.click(screen.getByTestId('history-inspect'));
    expect(await screen.findByTestId('history-error')).toHaveTextContent(
      '~/projects/remote 在检查期间停止响应（其文件系统无应答）：检查已停止。未更改任何内容。',
    );
    for (const card of ['history-diagnostics', 'history-providers', 'history-backups'])
      expect(within(screen.getByTestId(card)).getByTestId('history-earlier-inspection')).toHaveTextContent('来自较早的检查');

    fireEvent.click(screen.getByTestId('history-inspect'));
    await waitFor(() => expect(screen.queryByTestId('history-error')).toBeNull());
    expect(screen.queryByTestId('history-earlier-inspection')).toBeNull();
  });

  it('leaves a refused sync said in a lasting alert, and drops the card of the restore before it', async () => {
    const refusal = 'codex (process 4242) has ~/.codex/state_5.sqlite open. Close Codex, then synchronize again.';
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: { status: 400, body: { code: 'toolOperationFailed', message: refusal, retryable: false } },
      restore_codex_history_backup: { status: 200, body: { safetyBackupDir: '/x', restoredDatabases: 1, restoredSessionFiles: 2, warnings: [] } },
    });
    renderView();
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getAllByTestId('history-restore')[0]);
    fireEvent.click(await screen.findByTestId('history-restore-dialog-confirm'));
    await waitFor(() => expect(screen.getByTestId('history-result-status')).toHaveTextContent('Backup restored'));
    fireEvent.click(screen.getByTestId('history-sync'));
    fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    expect(await screen.findByTestId('history-error')).toHaveTextContent(refusal);
    expect(screen.queryByTestId('history-result')).toBeNull();
  });

  it('shows what the back end tells of an interrupted run, from the inspection and from a restore', async () => {
    const finished =
      'An interrupted history sync was finished: every conversation now names morvale; backup restore-20261214-001500 holds the history from before it';
    const restoreNotice = 'An interrupted restore of history backup restore-20261213-231000 was finished';
    installBridge({
      inspect_codex_history: { status: 200, body: report({ warnings: [finished] }) },
      restore_codex_history_backup: {
        status: 200,
        body: { safetyBackupDir: '/x', restoredDatabases: 2, restoredSessionFiles: 5, warnings: [restoreNotice] },
      },
    });
    renderView();
    expect(await screen.findByTestId('history-notices')).toHaveTextContent(finished);
    fireEvent.click(screen.getAllByRole('button', { name: 'Restore' })[0]);
    fireEvent.click(await screen.findByTestId('history-restore-dialog-confirm'));
    await waitFor(() =>
      expect(appStore.getState().toasts).toContainEqual(expect.objectContaining({ kind: 'warning', message: restoreNotice })),
    );
  });

  it('says every pinned folder must exist; a refused save is shown beside the list, a good one clears the failures', async () => {
    const missing = 'Pinned project directory does not exist: /home/you/gone';
    let saved = settings as typeof settings & { pinnedProjects: string[] };
    const refusedFor = (pinned: string[]) => pinned.includes('/home/you/gone');
    const bridge = installBridge({
      inspect_codex_history: (args) => {
        const options = args.options as { pinnedProjects: string[] };
        return refusedFor(options.pinnedProjects)
          ? { status: 400, body: { code: 'toolOperationFailed', message: missing, retryable: false } }
          : { status: 200, body: report({ settings: saved }) };
      },
      save_codex_history_settings: (args) => {
        const next = args.settings as typeof saved;
        if (refusedFor(next.pinnedProjects)) return { status: 400, body: { code: 'toolOperationFailed', message: missing, retryable: false } };
        saved = next;
        return { status: 200, body: { path: '/home/you/.codex/drossmere-history-settings.json', settings: next, status: 'saved' } };
      },
    });
    renderView();
    await screen.findByText('restore-20261214-001500');
    expect(screen.getByTestId('history-pinned-hint')).toHaveTextContent('Every folder on the list must exist');
    expect(screen.getByTestId('history-pinned-hint')).not.toHaveTextContent('skipped');

    const input = screen.getByPlaceholderText('/home/you/projects/example');
    fireEvent.change(input, { target: { value: '/home/you/gone' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    fireEvent.click(screen.getByRole('button', { name: /Inspect|Preview/ }));
    await waitFor(() => expect(screen.getByTestId('history-error')).toHaveTextContent(missing));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Save/ }));
    });
    await waitFor(() => expect(screen.getByTestId('history-settings-error')).toHaveTextContent(missing));

    // Taken off the list and saved: both failures go, and the page shows the saved settings.
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    expect(screen.queryByTestId('history-settings-error')).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Save/ }));
    });
    await waitFor(() => expect(appStore.getState().toasts.map((toast) => toast.message)).toContain('History settings saved.'));
    await waitFor(() => expect(screen.queryByTestId('history-error')).toBeNull());
    expect(screen.queryByTestId('history-settings-error')).toBeNull();
    expect(bridge.calls.filter((call) => call.command === 'save_codex_history_settings')).toHaveLength(2);
  });

  // Nothing closes ChatGPT Desktop: each dialog asks the user to close it and says whether it runs
  // now, as the back end finds it when the dialog opens and whenever the user asks again.
  it.each([
    ['the sync', 'history-sync', 'history-sync-dialog', 'Synchronize', 'do not reopen it until synchronization completes'],
    ['a restore', 'history-restore', 'history-restore-dialog', 'Restore', 'do not reopen it until the restore completes'],
  ])('%s dialog asks to close ChatGPT Desktop and says whether it runs', async (_name, opener, dialogId, confirm, ask) => {
    const answers: unknown[] = [{ running: true }, { running: false }, null];
    const bridge = installBridge({
      inspect_codex_history: { status: 200, body: report() },
      codex_desktop_running: () => ({ status: 200, body: answers.shift() }),
    });
    renderView();
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getAllByTestId(opener)[0]);
    const dialog = await screen.findByTestId(dialogId);
    expect(dialog).toHaveTextContent(`Close ChatGPT Desktop before you go on, and ${ask}`);
    expect(dialog).not.toHaveTextContent(/will close|Close Codex/);
    expect(screen.getByTestId(`${dialogId}-confirm`)).toHaveTextContent(new RegExp(`^${confirm}$`));
    const status = screen.getByTestId('history-desktop-status');
    await waitFor(() => expect(status).toHaveTextContent('ChatGPT Desktop is running now. Close it before you go on.'));
    fireEvent.click(within(status).getByRole('button', { name: 'Check again' }));
    await waitFor(() => expect(screen.getByTestId('history-desktop-status')).toHaveTextContent('ChatGPT Desktop is not running.'));
    fireEvent.click(within(screen.getByTestId('history-desktop-status')).getByRole('button', { name: 'Check again' }));
    await waitFor(() =>
      expect(screen.getByTestId('history-desktop-status')).toHaveTextContent('Whether ChatGPT Desktop is running could not be checked. Make sure it is closed.'),
    );
    expect(bridge.calls.filter((call) => call.command === 'codex_desktop_running')).toHaveLength(3);
    expect(bridge.calls.map((call) => call.command)).not.toContain('sync_codex_history');
    expect(bridge.calls.map((call) => call.command)).not.toContain('restore_codex_history_backup');
  });

  // The sync and the restore refuse while a program holds Codex's files open: each dialog names
  // those programs as the back end finds them, and says so once none does.
  it.each([
    ['en', 'Codex is in use: codex (4242), codex (4250). Close it before you go on.', "No program holds Codex's files open."],
    ['zh-CN', 'Codex 正在使用中：codex（4242）、codex（4250）。请先关闭它再继续。', '没有程序打开着 Codex 的文件。'],
    ['zh-TW', 'Codex 正在使用中：codex（4242）、codex（4250）。請先關閉它再繼續。', '沒有程式開著 Codex 的檔案。'],
  ] as const)('in %s names the programs that hold Codex\'s files, and says when none does', async (language, inUse, notInUse) => {
    const session = '~/.codex/sessions/2025/09/30/rollout-t1.jsonl';
    const answers: unknown[] = [
      {
        running: false,
        holders: [
          { program: 'codex', pid: 4242, file: session, isCodex: true },
          { program: 'codex', pid: 4250, file: '~/.codex/state_5.sqlite', isCodex: true },
          { program: 7, pid: 'not a holder' },
        ],
      },
      { running: false, holders: [] },
      { running: false },
    ];
    const bridge = installBridge({
      inspect_codex_history: { status: 200, body: report() },
      codex_desktop_running: () => ({ status: 200, body: answers.shift() }),
    });
    render(
      <I18nProvider initialLanguage={language}>
        <CodexHistoryView />
      </I18nProvider>,
    );
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    const holders = await screen.findByTestId('history-holders-status');
    expect(holders).toHaveTextContent(new RegExp(`^${inUse.replace(/[.()]/g, '\\$&')}$`));
    expect(holders.getAttribute('title')).toBe(`${session}\n~/.codex/state_5.sqlite`);
    expect(screen.getByTestId('history-desktop-status').className).toContain('vp-alert-warning');

    fireEvent.click(screen.getByTestId('history-desktop-check'));
    await waitFor(() => expect(screen.getByTestId('history-holders-status')).toHaveTextContent(notInUse));
    expect(screen.getByTestId('history-desktop-status').className).not.toContain('vp-alert-warning');

    // An answer that does not say who holds the files says nothing of them.
    fireEvent.click(screen.getByTestId('history-desktop-check'));
    await waitFor(() => expect(bridge.calls.filter((call) => call.command === 'codex_desktop_running')).toHaveLength(3));
    await waitFor(() => expect(screen.getByTestId('history-desktop-status')).toHaveAttribute('data-state', 'closed'));
    expect(screen.queryByTestId('history-holders-status')).toBeNull();
  });

  // A history folder on a file system that does not answer: the dialog names it instead of saying
  // no program holds Codex's files, and warns.
  it.each([
    ['en', "~/.codex does not answer (its file system is not responding): which programs hold Codex's files open cannot be told. Check again once it answers."],
    ['zh-CN', '~/.codex 没有响应（其文件系统无应答）：无法判断哪些程序打开着 Codex 的文件。待其恢复响应后再检查一次。'],
    ['zh-TW', '~/.codex 沒有回應（其檔案系統無應答）：無法判斷哪些程式開著 Codex 的檔案。待其恢復回應後再檢查一次。'],
  ] as const)('in %s names the history folder that does not answer', async (language, shown) => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      codex_desktop_running: { status: 200, body: { running: false, holders: null, notAnswering: '~/.codex' } },
    });
    render(
      <I18nProvider initialLanguage={language}>
        <CodexHistoryView />
      </I18nProvider>,
    );
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    const silent = await screen.findByTestId('history-folder-not-answering');
    expect(silent.textContent).toBe(shown);
    expect(screen.queryByTestId('history-holders-status')).toBeNull();
    expect(screen.getByTestId('history-desktop-status').className).toContain('vp-alert-warning');
  });

  // A look that did not end in time (a process or a place it waited on did not answer): the dialog
  // says who holds the files could not be told, never that no program holds them, and warns.
  it.each([
    ['en', "Which programs hold Codex's files open could not be told in time (a program or a folder did not answer). Check again."],
    ['zh-CN', '未能及时判断哪些程序打开着 Codex 的文件（有程序或文件夹没有响应）。请再检查一次。'],
    ['zh-TW', '未能及時判斷哪些程式開著 Codex 的檔案（有程式或資料夾沒有回應）。請再檢查一次。'],
  ] as const)('in %s says who holds the files could not be told in time', async (language, shown) => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      codex_desktop_running: { status: 200, body: { running: null, holders: [], notTold: true } },
    });
    render(
      <I18nProvider initialLanguage={language}>
        <CodexHistoryView />
      </I18nProvider>,
    );
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    const untold = await screen.findByTestId('history-holders-not-told');
    expect(untold.textContent).toBe(shown);
    expect(screen.queryByTestId('history-holders-status')).toBeNull();
    expect(screen.getByTestId('history-desktop-status').className).toContain('vp-alert-warning');
  });

  // A program that is not Codex is named as what it is: the dialog never says Codex is in use then.
  it.each([
    ['en', [['python3', false]], "Codex's files are open in python3 (25351). Close it before you go on."],
    ['en', [['codex', true], ['python3', false]], "Codex's files are open in codex (25350), python3 (25351). Close them before you go on."],
    ['en', [['codex-app-serve', true]], 'Codex is in use: codex-app-serve (25350). Close it before you go on.'],
    ['zh-CN', [['python3', false]], 'Codex 的文件正被以下程序打开：python3（25351）。请先将其关闭再继续。'],
    ['zh-CN', [['codex', true], ['python3', false]], 'Codex 的文件正被以下程序打开：codex（25350）、python3（25351）。请先将其关闭再继续。'],
    ['zh-TW', [['python3', false]], 'Codex 的檔案正被以下程式開啟：python3（25351）。請先將其關閉再繼續。'],
    ['zh-TW', [['codex', true], ['python3', false]], 'Codex 的檔案正被以下程式開啟：codex（25350）、python3（25351）。請先將其關閉再繼續。'],
  ] as const)('in %s names holders %j as what they are', async (language, programs, shown) => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      codex_desktop_running: {
        status: 200,
        body: {
          running: false,
          holders: programs.map(([program, isCodex]) => ({ program, pid: program === 'python3' ? 25351 : 25350, file: '~/.codex/state_5.sqlite', isCodex })),
        },
      },
    });
    render(
      <I18nProvider initialLanguage={language}>
        <CodexHistoryView />
      </I18nProvider>,
    );
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    const holders = await screen.findByTestId('history-holders-status');
    await waitFor(() => expect(holders.textContent).toBe(shown));
  });

  it('shows only the answer to the latest question whether ChatGPT Desktop runs', async () => {
    const held: ((answer: { status: number; body: unknown }) => void)[] = [];
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      codex_desktop_running: () => new Promise((resolve) => held.push(resolve)),
    });
    renderView();
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    await waitFor(() => expect(held).toHaveLength(1));
    fireEvent.click(screen.getByTestId('history-sync-dialog-cancel'));
    fireEvent.click(screen.getByTestId('history-sync'));
    await waitFor(() => expect(held).toHaveLength(2));
    await act(async () => held[1]({ status: 200, body: { running: false } }));
    await act(async () => held[0]({ status: 200, body: { running: true } }));
    expect(screen.getByTestId('history-desktop-status')).toHaveTextContent('ChatGPT Desktop is not running.');
  });

  // The back end sets its warning whenever a database held another provider's rows: for a plain
  // sync from openai that tells the user nothing. The card warns only of files that hold
  // reasoning encrypted by the provider they were made with.
  it.each([
    ['a plain sync: no warning', 'en', 0, null],
    ['one file with encrypted reasoning', 'en', 1, '1 of the rewritten session files holds reasoning encrypted by the provider it was made with: the sync changed only its visible metadata, not that reasoning.'],
    ['files with encrypted reasoning, Simplified Chinese', 'zh-CN', 3, '改写的会话文件中有 3 个含有创建时的服务商加密的推理内容：同步只改了其可见的元数据，没有改动这些推理内容。'],
    ['files with encrypted reasoning, Traditional Chinese', 'zh-TW', 2, '改寫的對話檔案中有 2 個含有建立時的服務商加密的推理內容：同步只改了其可見的中繼資料，沒有改動這些推理內容。'],
  ] as const)('warns of another provider only where a rewritten file holds its encrypted reasoning: %s', async (_name, language, count, shown) => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: {
        status: 200,
        body: report({
          status: 'sync',
          preview: false,
          rewrittenSessionFiles: 4,
          encryptedReasoningSessionFiles: count,
          encryptedContentWarning: 'Some sessions were created with a different provider; only visible metadata can be synchronized.',
        }),
      },
    });
    renderView(language);
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    await screen.findByTestId('history-result');
    if (shown === null) expect(screen.queryByTestId('history-result-other-provider')).toBeNull();
    else expect(screen.getByTestId('history-result-other-provider')).toHaveTextContent(shown);
  });

  const listing = [
    { id: 'restore-20261216-103913', madeBefore: 'restore', provider: null, restoredBackupId: 'restore-20261216-103900' },
    { id: 'restore-20261216-103900', madeBefore: 'sync', provider: 'morvale', restoredBackupId: null },
    { id: 'restore-20261201-080000', madeBefore: null, provider: null, restoredBackupId: null },
  ];
  it.each([
    ['en', ['Safety backup made before restoring restore-20261216-103900', 'Backup made before the sync to morvale', 'Backup made before a sync or a restore']],
    ['zh-CN', ['恢复 restore-20261216-103900 之前创建的安全备份', '同步到 morvale 之前创建的备份', '同步或恢复之前创建的备份']],
    ['zh-TW', ['還原 restore-20261216-103900 之前建立的安全備份', '同步至 morvale 之前建立的備份', '同步或還原之前建立的備份']],
  ] as const)('names each backup by what it was made before, an older one neutrally: %s', async (language, purposes) => {
    installBridge({
      inspect_codex_history: { status: 200, body: report({ backups: listing.map((backup) => backup.id), backupListing: listing }) },
    });
    renderView(language);
    await screen.findByText('restore-20261216-103913');
    expect(screen.getAllByTestId('history-backup-purpose').map((cell) => cell.textContent)).toEqual(purposes);
  });

  it.each([
    ['en', 'Backup made before the sync to morvale: /home/you/.codex/backups_state/provider-sync/restore-20261216-103900', 'Safety backup made before restoring restore-20261216-103900: /home/you/.codex/backups_state/provider-sync/restore-20261216-103913'],
    ['zh-CN', '同步到 morvale 之前创建的备份：/home/you/.codex/backups_state/provider-sync/restore-20261216-103900', '恢复 restore-20261216-103900 之前创建的安全备份：/home/you/.codex/backups_state/provider-sync/restore-20261216-103913'],
    ['zh-TW', '同步至 morvale 之前建立的備份：/home/you/.codex/backups_state/provider-sync/restore-20261216-103900', '還原 restore-20261216-103900 之前建立的安全備份：/home/you/.codex/backups_state/provider-sync/restore-20261216-103913'],
  ] as const)('says on the result cards what their backup was made before, its id kept whole: %s', async (language, syncLine, restoreLine) => {
    const root = '/home/you/.codex/backups_state/provider-sync/';
    installBridge({
      inspect_codex_history: { status: 200, body: report({ backups: ['restore-20261216-103900'] }) },
      sync_codex_history: { status: 200, body: report({ status: 'sync', preview: false, backupDir: `${root}restore-20261216-103900` }) },
      restore_codex_history_backup: { status: 200, body: { safetyBackupDir: `${root}restore-20261216-103913`, restoredDatabases: 1, restoredSessionFiles: 4, warnings: [] } },
    });
    renderView(language);
    await screen.findByText('restore-20261216-103900');
    fireEvent.click(screen.getByTestId('history-sync'));
    fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    const synced = await screen.findByTestId('history-result-safety-backup');
    expect(synced).toHaveTextContent(syncLine);
    expect(within(synced).getByTestId('history-result-backup-id')).toHaveTextContent(/^restore-20261216-103900$/);
    expect(within(synced).getByTestId('history-result-backup-id')).toHaveClass('vp-path-part');

    fireEvent.click(screen.getAllByTestId('history-restore')[0]);
    fireEvent.click(await screen.findByTestId('history-restore-dialog-confirm'));
    await waitFor(() => expect(screen.getByTestId('history-result')).toHaveAttribute('data-kind', 'restore'));
    const safety = screen.getByTestId('history-result-safety-backup');
    expect(safety).toHaveTextContent(restoreLine);
    expect(within(safety).getByTestId('history-result-backup-id')).toHaveTextContent(/^restore-20261216-103913$/);
  });

  it.each([
    [
      'en',
      ['~/.codex/sessions/2026/12/16/rollout-a.jsonl: Codex was writing this conversation', '~/.codex/sessions/2026/12/16/rollout-b.jsonl: its first line is not session metadata the sync can read', '~/.codex/archived_sessions/rollout-c.jsonl: it is not a regular file'],
      'Session files rewritten4',
    ],
    [
      'zh-CN',
      ['~/.codex/sessions/2026/12/16/rollout-a.jsonl：Codex 正在写入此会话', '~/.codex/sessions/2026/12/16/rollout-b.jsonl：第一行不是同步能读取的会话元数据', '~/.codex/archived_sessions/rollout-c.jsonl：不是普通文件'],
      '已改写的会话文件4',
    ],
    [
      'zh-TW',
      ['~/.codex/sessions/2026/12/16/rollout-a.jsonl：Codex 正在寫入此對話', '~/.codex/sessions/2026/12/16/rollout-b.jsonl：第一行不是同步能讀取的對話中繼資料', '~/.codex/archived_sessions/rollout-c.jsonl：不是一般檔案'],
      '已改寫的對話檔案4',
    ],
  ] as const)('names each skipped session file with why, once, and counts the rewritten ones: %s', async (language, lines, rewritten) => {
    installBridge({
      inspect_codex_history: { status: 200, body: report() },
      sync_codex_history: {
        status: 200,
        body: report({
          status: 'sync',
          preview: false,
          skippedLockedRolloutFiles: 3,
          skippedRolloutFiles: [
            { path: '~/.codex/sessions/2026/12/16/rollout-a.jsonl', reason: 'inUse' },
            { path: '~/.codex/sessions/2026/12/16/rollout-b.jsonl', reason: 'malformedMetadata' },
            { path: '~/.codex/archived_sessions/rollout-c.jsonl', reason: 'notRegular' },
          ],
          rewrittenSessionFiles: 4,
          warnings: ['~/.codex/archived_sessions/rollout-c.jsonl is not a regular file'],
        }),
      },
    });
    renderView(language);
    await screen.findByText('restore-20261214-001500');
    fireEvent.click(screen.getByTestId('history-sync'));
    fireEvent.click(await screen.findByTestId('history-sync-dialog-confirm'));
    const card = await screen.findByTestId('history-result');
    expect(within(card).getAllByTestId('history-result-skipped-file').map((line) => line.textContent)).toEqual(lines);
    // The file that is no regular file is named in the list, not once more among the warnings.
    expect(within(card).queryAllByTestId('history-result-warning')).toHaveLength(0);
    expect(within(card).getByTestId('history-result-reason')).toHaveTextContent({ en: '3 problems', 'zh-CN': '3 个问题', 'zh-TW': '3 個問題' }[language]);
    expect([...card.querySelectorAll('.vp-grid > div')].map((counter) => counter.textContent)).toContain(rewritten);
  });

  it('shows no notices when the inspection has none', async () => {
    installBridge({ inspect_codex_history: { status: 200, body: report() } });
    renderView();
    await screen.findByText('restore-20261214-001500');
    expect(screen.queryByTestId('history-notices')).toBeNull();
  });
});
