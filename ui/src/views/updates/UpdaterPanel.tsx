import { Check, ChevronDown, Download, Info, LoaderCircle, Megaphone, RefreshCw } from 'lucide-react';
import { useEffect, useId, useState } from 'react';
import { unknownVersion, type Updater } from '../../hooks/useUpdater';
import { useI18n } from '../../i18n';

/** Compact update entry of the sidebar and the pre-sign-in screen, with details below it. */
export function UpdaterPanel({ updater, alwaysShowActions = false }: { updater: Updater; alwaysShowActions?: boolean }) {
  const { t, localize } = useI18n();
  const detailsId = useId();
  const { state, update, currentVersion, hasChecked } = updater;
  const available = state.available && update !== null;
  const busy = state.checking || state.installing;
  const locked = busy || state.completed || currentVersion === unknownVersion;
  const failed = state.error !== null;
  const [opened, setOpened] = useState(false);

  // A found release or a failed check opens the details by itself.
  useEffect(() => {
    if (available || failed) setOpened(true);
  }, [available, failed]);

  // A build that cannot update itself says so once, with nothing to press.
  if (!updater.supported) {
    return (
      <div className="vp-update-wrap" data-testid="updater-panel">
        <div className="vp-update-entry" data-testid="updater-unsupported">
          <span className="vp-update-icon">
            <Info size={14} aria-hidden="true" />
          </span>
          <span className="vp-update-copy">
            <strong data-testid="updater-title">{t('applicationUpdates')}</strong>
            <small title={t('updatesUnsupported')}>{t('updatesUnsupportedShort')}</small>
          </span>
        </div>
      </div>
    );
  }

  const expanded = alwaysShowActions || state.installing || opened;
  const toggles = available || failed;
  const percent = Math.round(state.percent);

  const title = state.completed
    ? t('updateInstalledShort')
    : state.installing
      ? t('installingUpdate', { percent })
      : state.checking
        ? t('checkingForUpdates')
        : failed
          ? t('updateCheckFailedShort')
          : available
            ? t('updateAvailableShort')
            : hasChecked
              ? t('appUpToDate')
              : t('applicationUpdates');
  const subtitle = state.completed
    ? t('updateRestartHint')
    : available
      ? `v${update!.version}`
      : failed
        ? t('updateRetryHint')
        : hasChecked
          ? t('versionCurrent', { version: currentVersion })
          : t('updateAutoCheckHint');
  const Icon = busy ? LoaderCircle : state.completed ? Check : available ? Download : RefreshCw;
  const showRecheck = !state.completed && (!available || alwaysShowActions || failed);

  return (
    <div className={available ? 'vp-update-wrap is-available' : 'vp-update-wrap'} data-testid="updater-panel">
      <button
        type="button"
        className="vp-update-entry"
        aria-expanded={expanded}
        aria-controls={detailsId}
        disabled={locked}
        data-testid="updater-entry"
        onClick={() => (toggles ? setOpened((open) => !open) : void updater.check({ silent: true }))}
      >
        <span className="vp-update-icon">
          <Icon size={14} className={busy ? 'vp-spin' : undefined} aria-hidden="true" />
        </span>
        <span className="vp-update-copy">
          <strong data-testid="updater-title">{title}</strong>
          <small aria-live="polite">{subtitle}</small>
        </span>
        {!alwaysShowActions && toggles ? (
          <ChevronDown size={14} className={expanded ? 'vp-chevron is-open' : 'vp-chevron'} aria-hidden="true" />
        ) : null}
      </button>
      {expanded ? (
        <div className="vp-update-details" id={detailsId}>
          {state.error ? (
            <p className="vp-update-error" role="alert">
              {localize(state.error)}
            </p>
          ) : null}
          {available ? (
            <>
              <p className="vp-update-notes-title">
                <Megaphone size={13} aria-hidden="true" />
                {t('updateNotesTitle')}
              </p>
              <div className="vp-update-notes">{update!.notes || t('updateNotesUnavailable')}</div>
              {state.installing ? (
                <p
                  className="vp-update-progress"
                  role="progressbar"
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={percent}
                  aria-label={t('applicationUpdates')}
                >
                  {t('installingUpdate', { percent })}
                </p>
              ) : null}
              <button
                type="button"
                className="vp-btn vp-btn-primary vp-btn-sm vp-update-install"
                disabled={locked}
                data-testid="updater-install"
                onClick={() => void updater.install()}
              >
                {state.completed ? t('updateInstalledShort') : state.installing ? t('installingUpdate', { percent }) : t('downloadAndRestart')}
              </button>
            </>
          ) : null}
          {showRecheck ? (
            <button
              type="button"
              className="vp-btn vp-btn-sm vp-update-recheck"
              disabled={locked}
              data-testid="updater-recheck"
              onClick={() => void updater.check({ silent: true })}
            >
              {state.checking ? t('checkingForUpdates') : t('checkForUpdates')}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
