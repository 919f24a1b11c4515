import { Monitor } from 'lucide-react';
import { configurationTarget } from '../../api/clients';
import type { ClientRecord } from '../../api/types';
import { useI18n } from '../../i18n';

export interface ClientRowActions {
  busy: boolean;
  hasUsableKey: boolean;
  onInstallOrUpdate: (client: ClientRecord, action: 'install' | 'update') => void;
  onLaunch: (client: ClientRecord) => void;
  onImport: (client: ClientRecord) => void;
  onQuickConfigure: (client: ClientRecord) => void;
}

function versionText(client: ClientRecord, t: ReturnType<typeof useI18n>['t']): string {
  const version = client.version;
  let text = version?.current ? t('versionCurrent', { version: version.current }) : client.installed ? t('versionUnknown') : t('notInstalled');
  if (version?.updateAvailable && version.latest) text += ` → ${version.latest}`;
  return text;
}

/** One desktop client on the overview: its version, whether it is configured, and what can be done with it. */
export function OverviewClientRow({ client, actions }: { client: ClientRecord; actions: ClientRowActions }) {
  const { t } = useI18n();
  const { busy } = actions;
  const refusesImport = client.canImport === false;
  const target = configurationTarget(client);
  const elsewhere = target === 'elsewhere';
  return (
    <div className="vp-client-row" data-testid={`overview-client-${client.id}`}>
      <span className="vp-client-mark" aria-hidden="true">
        <Monitor size={16} />
      </span>
      <div className="vp-client-copy">
        <strong>{client.name}</strong>
        <span className="vp-client-version" data-testid={`overview-version-${client.id}`}>
          {versionText(client, t)}
        </span>
        {elsewhere ? (
          <span className="vp-client-version vp-break-words" data-testid={`overview-address-${client.id}`}>
            {client.configuredBaseUrl ? t('configuredElsewhereAddress', { address: client.configuredBaseUrl }) : t('configuredElsewhereUnknown')}
          </span>
        ) : null}
      </div>
      <span
        className={target === 'relay' ? 'vp-config-pill is-configured' : elsewhere ? 'vp-config-pill is-elsewhere' : 'vp-config-pill'}
        data-testid={`overview-state-${client.id}`}
      >
        {target === 'relay' ? t('configured') : elsewhere ? t('configuredElsewhere') : t('notConfigured')}
      </span>
      <div className="vp-client-actions">
        {client.installed ? (
          <>
            <button type="button" className="vp-btn vp-btn-sm" disabled={busy} data-testid={`overview-launch-${client.id}`} onClick={() => actions.onLaunch(client)}>
              {t('launch')}
            </button>
            {!refusesImport && actions.hasUsableKey ? (
              <button type="button" className="vp-btn vp-btn-sm" disabled={busy} data-testid={`overview-import-${client.id}`} onClick={() => actions.onImport(client)}>
                {t('import')}
              </button>
            ) : null}
            {client.version?.updateAvailable ? (
              <button
                type="button"
                className="vp-btn vp-btn-sm"
                disabled={busy}
                data-testid={`overview-update-${client.id}`}
                onClick={() => actions.onInstallOrUpdate(client, 'update')}
              >
                {t('update')}
              </button>
            ) : null}
          </>
        ) : (
          <button
            type="button"
            className="vp-btn vp-btn-sm vp-btn-primary"
            disabled={busy}
            data-testid={`overview-install-${client.id}`}
            onClick={() => actions.onInstallOrUpdate(client, 'install')}
          >
            {t('install')}
          </button>
        )}
        <button
          type="button"
          className="vp-btn vp-btn-sm"
          aria-label={`${client.name} ${t('quickConfigure')}`}
          title={refusesImport ? t('quickConfigUnsupported') : undefined}
          disabled={busy || refusesImport}
          data-testid={`overview-quick-${client.id}`}
          onClick={() => actions.onQuickConfigure(client)}
        >
          {t('quickConfigure')}
        </button>
      </div>
    </div>
  );
}
