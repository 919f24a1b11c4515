import { CircleAlert, CircleCheck, Download, Info, LoaderCircle, RefreshCw } from 'lucide-react';
import { unknownVersion, type Updater } from '../../hooks/useUpdater';
import { useI18n } from '../../i18n';
import { updateKindLabel } from './updateKind';

/** The updates card of the settings view: the running version, the status, progress and both actions. */
export function UpdatesCard({ updater }: { updater: Updater }) {
  const { t, localize } = useI18n();
  const { state, update, currentVersion, target, supported, hasChecked } = updater;
  const available = state.available && update !== null;
  const busy = state.checking || state.installing;
  const percent = Math.round(state.percent);

  // "Latest version" only after a check that said so; a failed check shows the failure state.
  const checkFailed = state.error !== null && !available && !state.completed;
  let status;
  if (!supported) {
    status = (
      <p className="vp-muted vp-alert-row" data-testid="updates-status">
        <Info size={14} aria-hidden="true" />
        <span>{t('updatesUnsupported')}</span>
      </p>
    );
  } else if (available) {
    status = (
      <div className="vp-alert vp-alert-success" data-testid="updates-status">
        <strong>{t('appUpdateAvailable', { version: update!.version })}</strong>
        {update!.notes ? <p className="vp-muted vp-update-notes">{update!.notes}</p> : null}
      </div>
    );
  } else if (state.completed) {
    status = (
      <div className="vp-alert vp-alert-success vp-alert-row" data-testid="updates-status">
        <CircleCheck size={14} aria-hidden="true" />
        <span>{t('updateInstalledShort')}</span>
      </div>
    );
  } else if (checkFailed) {
    status = (
      <div className="vp-alert vp-alert-danger vp-stack vp-stack-tight" role="alert" data-testid="updates-status">
        <strong className="vp-row">
          <CircleAlert size={14} aria-hidden="true" />
          {t('updateCheckFailedShort')}
        </strong>
        <span data-testid="updates-error">{localize(state.error!)}</span>
        <span className="vp-section-hint">{t('updateRetryHint')}</span>
      </div>
    );
  } else {
    status = (
      <p className="vp-muted" data-testid="updates-status">
        {state.checking ? t('checkingForUpdates') : hasChecked ? t('appUpToDate') : t('updateAutoCheckHint')}
      </p>
    );
  }

  return (
    <section className="vp-card vp-stack" data-testid="updates-card">
      <div className="vp-card-head">
        <span className="vp-card-title vp-row">
          <Download size={16} aria-hidden="true" />
          {t('applicationUpdates')}
        </span>
        <span className="vp-badge">
          {t('versionCurrent', { version: currentVersion })} · {updateKindLabel(target, t)}
        </span>
      </div>
      {status}
      {state.installing || state.percent > 0 ? (
        <div className="vp-stack vp-stack-tight">
          <div className="vp-usage-track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label={t('applicationUpdates')}>
            <div className="vp-usage-fill" style={{ width: `${percent}%` }} />
          </div>
          <span className="vp-muted vp-section-hint">{t('installingUpdate', { percent })}</span>
        </div>
      ) : null}
      {state.error && !checkFailed ? (
        <div className="vp-alert vp-alert-danger" role="alert" data-testid="updates-error">
          {localize(state.error)}
        </div>
      ) : null}
      {supported ? (
        <div className="vp-row">
          <button
            type="button"
            className="vp-btn"
            data-testid="updates-check"
            disabled={busy || state.completed || currentVersion === unknownVersion}
            onClick={() => void updater.check()}
          >
            {state.checking ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : <RefreshCw size={14} aria-hidden="true" />}
            {state.checking ? t('checkingForUpdates') : t('checkForUpdates')}
          </button>
          <button
            type="button"
            className="vp-btn vp-btn-primary"
            data-testid="updates-install"
            disabled={!update || busy || state.completed}
            onClick={() => void updater.install()}
          >
            {state.installing ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : <Download size={14} aria-hidden="true" />}
            {t('downloadAndRestart')}
          </button>
        </div>
      ) : null}
    </section>
  );
}
