import { AlertTriangle, FolderOpen, ShieldCheck } from 'lucide-react';
import { useI18n } from '../../i18n';

/** A backup folder's path, the backup's id (its last part) kept on one line. */
function BackupPath({ path }: { path: string }) {
  const cut = path.lastIndexOf('/') + 1;
  return (
    <span className="vp-mono">
      {path.slice(0, cut)}
      <span className="vp-nowrap" data-testid="history-result-backup-id">
        {path.slice(cut)}
      </span>
    </span>
  );
}

/** The lines a sync's or a restore's result card closes with: the pinned projects it put back or
 *  skipped, and the backup that keeps the state from before it, named by what it was made before. */
export function ResultPathLines({ restoredPinned, skippedPinned, backupDir, backupLabel }: { restoredPinned: string[]; skippedPinned: string[]; backupDir: string | null; backupLabel: string }) {
  const { t } = useI18n();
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
        <div className="vp-row" data-testid="history-result-safety-backup">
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
