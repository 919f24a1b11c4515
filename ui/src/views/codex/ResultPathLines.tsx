import { AlertTriangle, FolderOpen, ShieldCheck } from 'lucide-react';
import { useEffect, useRef, type RefObject } from 'react';
import { PathName } from '../../components/PathName';
import { PathText } from '../../components/PathText';
import { shownPath } from '../../components/paths';
import { useI18n } from '../../i18n';
import { appStore } from '../../store/appStore';
import { useHomeFolder } from '../../store/homeFolder';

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
  const home = useHomeFolder();
  const listed = (paths: string[]) => paths.map((path) => shownPath(path, home)).join(t('listSeparator'));
  const backupLine = useRef<HTMLDivElement>(null);
  useKeptAboveToasts(backupLine, backupDir);
  return (
    <>
      {restoredPinned.length > 0 ? (
        <div className="vp-row" data-testid="history-restored-pinned">
          <FolderOpen size={14} /> <span className="vp-row-text">
            <PathText text={t('labelledValue', { label: t('historyPinnedRestored'), value: listed(restoredPinned) })} />
          </span>
        </div>
      ) : null}
      {skippedPinned.length > 0 ? (
        <div className="vp-row" data-testid="history-skipped-pinned">
          <AlertTriangle size={14} /> <span className="vp-row-text">
            <PathText text={t('labelledValue', { label: t('historySkippedPinned'), value: listed(skippedPinned) })} />
          </span>
        </div>
      ) : null}
      {backupDir ? (
        <div className="vp-row" data-testid="history-result-safety-backup" ref={backupLine}>
          <ShieldCheck size={14} />{' '}
          <span className="vp-row-text">
            {t('labelledValue', { label: backupLabel, value: '' })}
            <PathName path={backupDir} className="vp-mono" testId="history-result-backup-path" lastTestId="history-result-backup-id" />
          </span>
        </div>
      ) : null}
    </>
  );
}
