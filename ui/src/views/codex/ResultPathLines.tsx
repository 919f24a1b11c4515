import { AlertTriangle, FolderOpen, ShieldCheck } from 'lucide-react';
import { Fragment, useEffect, useRef, type RefObject } from 'react';
import { useI18n } from '../../i18n';
import { appStore } from '../../store/appStore';

/**
 * A backup folder's path, broken only after a "/": each folder's name stays whole on its line (a name
 * such as "hist-en2" is never split at its hyphen), and so does the backup's id, its last part.
 */
function BackupPath({ path }: { path: string }) {
  const cut = path.lastIndexOf('/') + 1;
  const folders = path.slice(0, cut).match(/[^/]*\//g) ?? [];
  return (
    <span className="vp-mono" data-testid="history-result-backup-path">
      {folders.map((folder, index) => (
        <Fragment key={index}>
          <span className="vp-nowrap">{folder}</span>
          <wbr />
        </Fragment>
      ))}
      <span className="vp-nowrap" data-testid="history-result-backup-id">
        {path.slice(cut)}
      </span>
    </span>
  );
}

/**
 * The toasts a run raises sit at the window's foot, where its result's last line often is: while the
 * line is in view but under them, it is scrolled up to stop above them (the scroller keeps that room).
 */
function useKeptAboveToasts(line: RefObject<HTMLDivElement | null>, shownFor: string | null): void {
  const toastCount = appStore((state) => state.toasts.length);
  useEffect(() => {
    const node = line.current;
    if (!node || toastCount === 0) return;
    const room = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--vp-toast-room')) || 0;
    const box = node.getBoundingClientRect();
    if (box.top < window.innerHeight && box.bottom > window.innerHeight - room) node.scrollIntoView?.({ block: 'nearest' });
  }, [line, shownFor, toastCount]);
}

/** The lines a sync's or a restore's result card closes with: the pinned projects it put back or
 *  skipped, and the backup that keeps the state from before it, named by what it was made before. */
export function ResultPathLines({ restoredPinned, skippedPinned, backupDir, backupLabel }: { restoredPinned: string[]; skippedPinned: string[]; backupDir: string | null; backupLabel: string }) {
  const { t } = useI18n();
  const backupLine = useRef<HTMLDivElement>(null);
  useKeptAboveToasts(backupLine, backupDir);
  return (
    <>
      {restoredPinned.length > 0 ? (
        <div className="vp-row" data-testid="history-restored-pinned">
          <FolderOpen size={14} /> <span className="vp-row-text">{t('labelledValue', { label: t('historyPinnedRestored'), value: restoredPinned.join(t('listSeparator')) })}</span>
        </div>
      ) : null}
      {skippedPinned.length > 0 ? (
        <div className="vp-row" data-testid="history-skipped-pinned">
          <AlertTriangle size={14} /> <span className="vp-row-text">{t('labelledValue', { label: t('historySkippedPinned'), value: skippedPinned.join(t('listSeparator')) })}</span>
        </div>
      ) : null}
      {backupDir ? (
        <div className="vp-row" data-testid="history-result-safety-backup" ref={backupLine}>
          <ShieldCheck size={14} />{' '}
          <span className="vp-row-text">
            {t('labelledValue', { label: backupLabel, value: '' })}
            <BackupPath path={backupDir} />
          </span>
        </div>
      ) : null}
    </>
  );
}
