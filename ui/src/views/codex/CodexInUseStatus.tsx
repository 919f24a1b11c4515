import { AlertTriangle } from 'lucide-react';
import { useI18n, type DictionaryKey, type Translator } from '../../i18n';
import type { CodexFileHolder } from '../../api/codexHistory';
import type { DesktopCheckState, DesktopState } from './useCodexHistory';

const desktopTexts: Record<DesktopState, DictionaryKey> = {
  checking: 'historyDesktopChecking',
  running: 'historyDesktopRunning',
  closed: 'historyDesktopClosed',
  unknown: 'historyDesktopUnknown',
};

// "Codex is in use" only when Codex holds them all: another program is named as what it is, so the
// user does not go looking for a Codex that is not running.
export function heldText(holders: readonly CodexFileHolder[], t: Translator): string {
  const named = holders.map((holder) => t('historyCodexHolder', { program: holder.program, pid: String(holder.pid) })).join(t('listSeparator'));
  if (holders.every((holder) => holder.isCodex)) return t('historyCodexInUse', { holders: named });
  return t('historyCodexFilesHeld', { holders: named, count: holders.length });
}

// In the dialogs that ask the user to close them first: whether ChatGPT Desktop runs now, and which
// programs hold Codex's history files open (the sync and the restore refuse while one does).
// Nothing here closes them; "Check again" asks once more.
export function DesktopStatus({ state: check, onCheck }: { state: DesktopCheckState; onCheck: () => void }) {
  const { t } = useI18n();
  const { state, holders, notAnswering, notTold } = check;
  const held = holders !== null && holders.length > 0;
  const silent = notAnswering !== undefined && notAnswering !== null;
  const untold = notTold === true && !silent;
  const warn = state === 'running' || state === 'unknown' || held || silent || untold;
  return (
    <div
      className={warn ? 'vp-alert vp-alert-warning vp-alert-row' : 'vp-row vp-muted'}
      role="status"
      data-testid="history-desktop-status"
      data-state={state}
    >
      {warn ? <AlertTriangle size={14} aria-hidden="true" /> : null}
      <div className="vp-stack vp-break-words">
        <span>{t(desktopTexts[state])}</span>
        {silent ? (
          <span data-testid="history-folder-not-answering">{t('historyCodexFolderNotAnswering', { folder: notAnswering ?? '' })}</span>
        ) : null}
        {untold ? <span data-testid="history-holders-not-told">{t('historyCodexHoldersNotTold')}</span> : null}
        {holders === null ? null : (
          <span data-testid="history-holders-status" data-held={held} title={held ? holders.map((holder) => holder.file).join('\n') : undefined}>
            {held ? heldText(holders, t) : t('historyCodexNotInUse')}
          </span>
        )}
      </div>
      <button type="button" className="vp-btn vp-btn-ghost vp-btn-sm" data-testid="history-desktop-check" disabled={state === 'checking'} onClick={onCheck}>
        {t('historyDesktopCheckAgain')}
      </button>
    </div>
  );
}
