import { RefreshCw } from 'lucide-react';
import type { Updater } from '../../hooks/useUpdater';
import { useI18n } from '../../i18n';

/** Compact update entry of the sidebar and the pre-sign-in screen. */
export function UpdaterPanel({ updater }: { updater: Updater; alwaysShowActions?: boolean }) {
  const { t } = useI18n();
  const unknown = updater.currentVersion === '0.0.0';
  return (
    <div className="vp-update-wrap">
      <button
        type="button"
        className="vp-update-entry"
        disabled={unknown}
        onClick={() => void updater.check({ silent: true })}
      >
        <span className="vp-update-icon">
          <RefreshCw size={14} aria-hidden="true" />
        </span>
        <span className="vp-update-copy">
          <strong>{t('applicationUpdates')}</strong>
          <small aria-live="polite">
            {unknown ? t('updateAutoCheckHint') : t('versionCurrent', { version: updater.currentVersion })}
          </small>
        </span>
      </button>
    </div>
  );
}
