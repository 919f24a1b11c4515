import { RefreshCw } from 'lucide-react';
import { formatDateTime, useI18n } from '../../i18n';
import { useModelSync } from './useModelSync';

const slots = ['sonnet', 'opus', 'haiku', 'fable'] as const;

function slotLabel(slot: string): string {
  return slot.charAt(0).toUpperCase() + slot.slice(1);
}

/** The model sync card of the settings page: on/off, pinned slots, the last cycle's status and a pull now. */
export function ModelSyncPanel() {
  const { t, localize, language } = useI18n();
  const { status, busy, error, reachesComputer, saveOptions, pullNow } = useModelSync();
  const locked = busy || status === null || !reachesComputer;
  const syncOff = locked || status?.enabled !== true;
  const pinned = status?.pinnedSlots ?? [];

  const togglePin = (slot: string, checked: boolean) => {
    if (!status) return;
    const next = checked ? [...pinned, slot] : pinned.filter((name) => name !== slot);
    void saveOptions(status.enabled, next);
  };

  let statusLine: string;
  if (!reachesComputer) statusLine = t('modelSyncPreview');
  else statusLine = status ? localize(status.message) : t('modelSyncReading');

  return (
    <section className="vp-card vp-stack" aria-labelledby="model-sync-title" data-testid="model-sync-panel">
      <div className="vp-card-head">
        <h2 id="model-sync-title" className="vp-card-title">
          {t('modelSyncTitle')}
        </h2>
        <button type="button" className="vp-btn vp-btn-sm" disabled={syncOff} onClick={() => void pullNow()}>
          <RefreshCw size={14} aria-hidden="true" className={busy ? 'vp-spin' : undefined} />
          {busy ? t('modelSyncWorking') : t('modelSyncPullNow')}
        </button>
      </div>
      <p className="vp-muted">{t('modelSyncHint')}</p>
      <label className="vp-row">
        <input
          type="checkbox"
          checked={status?.enabled === true}
          disabled={locked}
          onChange={(event) => void saveOptions(event.target.checked, pinned)}
        />
        {t('modelSyncEnabled')}
      </label>
      <fieldset className="vp-stack vp-stack-tight" disabled={syncOff}>
        <legend>{t('modelSyncPinnedLegend')}</legend>
        <div className="vp-row">
          {slots.map((slot) => (
            <label key={slot} className="vp-row">
              <input
                type="checkbox"
                checked={pinned.includes(slot)}
                onChange={(event) => togglePin(slot, event.target.checked)}
              />
              {slotLabel(slot)}
            </label>
          ))}
        </div>
      </fieldset>
      <div role="status" aria-live="polite" className="vp-break-words" data-testid="model-sync-status">
        <p>{statusLine}</p>
        {status?.lastChecked ? <p className="vp-muted">{t('modelSyncLastChecked', { time: formatDateTime(status.lastChecked, language) })}</p> : null}
        {status?.lastUpdated ? <p className="vp-muted">{t('modelSyncLastUpdated', { time: formatDateTime(status.lastUpdated, language) })}</p> : null}
        {(status?.changes ?? []).map((change, index) => (
          <p key={`${index}-${change}`} className="vp-muted">
            {localize(change)}
          </p>
        ))}
      </div>
      {error ? (
        <div className="vp-alert vp-alert-warning" role="alert">
          {t(error)}
        </div>
      ) : null}
      <p className="vp-muted vp-section-hint">{t('modelSyncSafetyHint')}</p>
    </section>
  );
}
