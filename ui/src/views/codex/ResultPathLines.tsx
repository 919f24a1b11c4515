import { AlertTriangle, FolderOpen, ShieldCheck } from 'lucide-react';
import { useI18n } from '../../i18n';

/** The lines a sync's or a restore's result card closes with: the pinned projects it put back or
 *  skipped, and the safety backup that keeps the state from before it. */
export function ResultPathLines({ restoredPinned, skippedPinned, backupDir }: { restoredPinned: string[]; skippedPinned: string[]; backupDir: string | null }) {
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
          <ShieldCheck size={14} /> <span className="vp-row-text">{t('labelledValue', { label: t('historySafetyBackup'), value: backupDir })}</span>
        </div>
      ) : null}
    </>
  );
}
