import { AlertTriangle, Check, Play, RefreshCw, RotateCcw, Settings2 } from 'lucide-react';
import type { ReactNode } from 'react';
import { configurationTarget, isDesktopClientId } from '../../api/clients';
import type { ClientRecord } from '../../api/types';
import { nonEmptyText } from '../../api/jsonValues';
import { PathName } from '../../components/PathName';
import { useI18n } from '../../i18n';
import { appStore } from '../../store/appStore';
import { connectionStatus } from './connectionStatus';
import { fileNameOf, type Tone } from './lineDiff';
import { uninstallHintKey } from './uninstallHint';

export interface ClientCardProps {
  client: ClientRecord;
  busy?: boolean;
  configuredKeyName?: string | null;
  gatewayBase: string;
  onConfigure: (clientId: string) => void;
  onLaunch: (clientId: string) => void;
  onRefreshVersion: (clientId: string) => void;
  onUninstall?: (clientId: string) => void;
  onCleanupDuplicate?: (clientId: string) => void;
  onResetCodex?: (clientId: string) => void;
}


function toneClass(tone: Tone): string {
  return tone === 'info' ? 'vp-badge' : `vp-badge vp-badge-${tone}`;
}

function Row({ label, children }: { label: ReactNode; children: ReactNode }) {
  return (
    <div className="vp-client-fact">
      <span className="vp-muted">{label}</span>
      <span className="vp-mono vp-break-words">{children}</span>
    </div>
  );
}

/** The configured key as the card shows it: a name from the key list, else the masked text the client holds. */
function configuredKeyText(client: ClientRecord, configuredKeyName: string | null | undefined): string {
  if (nonEmptyText(configuredKeyName)) return configuredKeyName;
  return client.configuredKey || '-';
}

export function ClientCard({
  client,
  busy = false,
  configuredKeyName,
  gatewayBase,
  onConfigure,
  onLaunch,
  onRefreshVersion,
  onUninstall,
  onCleanupDuplicate,
  onResetCodex,
}: ClientCardProps) {
  const { t, localize } = useI18n();
  const version = client.version;
  const connectivity = client.connectivity ?? null;
  const lastTest = appStore((store) => store.connectionTests[client.id]);
  const connection = connectionStatus(client, lastTest, t);
  const target = configurationTarget(client);
  // The address the client's files really use; a back end that does not name it leaves the relay's.
  const relayAddress = connectivity && nonEmptyText(connectivity.baseUrl) ? connectivity.baseUrl : gatewayBase;
  const addressInUse = nonEmptyText(client.configuredBaseUrl) ? client.configuredBaseUrl : target === 'relay' ? relayAddress : t('addressNotNamed');
  const isDesktop = isDesktopClientId(client.id);
  const duplicate = client.duplicateUserInstall;
  const uninstallHint = uninstallHintKey(client);

  return (
    <div className="vp-card vp-stack vp-client-card" data-testid={`client-card-${client.id}`}>
      <div className="vp-between vp-client-card-head">
        <div className="vp-row">
          <strong>{client.name}</strong>
          {client.installed ? (
            <span className="vp-badge vp-badge-success">
              <Check size={12} aria-hidden="true" />
              {t('installed')}
            </span>
          ) : (
            <span className="vp-badge">{t('notInstalled')}</span>
          )}
          {target === 'relay' ? (
            <span className="vp-badge vp-badge-success">{t('configured')}</span>
          ) : target === 'elsewhere' ? (
            <span className="vp-badge vp-badge-warning" data-testid={`client-elsewhere-${client.id}`}>
              {t('configuredElsewhere')}
            </span>
          ) : (
            <span className="vp-badge">{t('notConfigured')}</span>
          )}
        </div>
        <div className="vp-row">
          {client.installed ? (
            <button type="button" className="vp-btn vp-btn-sm" disabled={busy} onClick={() => onLaunch(client.id)}>
              <Play size={14} aria-hidden="true" />
              {t('launch')}
            </button>
          ) : null}
          <button type="button" className="vp-btn vp-btn-sm vp-btn-primary" disabled={busy} onClick={() => onConfigure(client.id)} data-testid={`configure-${client.id}`}>
            <Settings2 size={14} aria-hidden="true" />
            {t('configure')}
          </button>
          {client.id.startsWith('codex') ? (
            <button type="button" className="vp-btn vp-btn-sm" disabled={busy} onClick={() => onResetCodex?.(client.id)} data-testid={`reset-${client.id}`}>
              <RotateCcw size={14} aria-hidden="true" />
              {t('codexEnvironmentReset')}
            </button>
          ) : null}
          <button
            type="button"
            className="vp-btn vp-btn-sm vp-btn-ghost"
            disabled={busy}
            title={t('refreshAgents')}
            aria-label={t('refreshAgents')}
            onClick={() => onRefreshVersion(client.id)}
          >
            <RefreshCw size={14} aria-hidden="true" className={busy ? 'vp-spin' : undefined} />
          </button>
        </div>
      </div>

      <div className="vp-client-facts">
        {client.installed && nonEmptyText(client.path) ? (
          <Row label={t('installLocation')}>
            <PathName path={client.path} />
          </Row>
        ) : null}
        <Row label={t('clientVersionLabel')}>
          <span className="vp-row vp-client-version-badges">
            {nonEmptyText(version?.current) ? (
              // The row's label names it a version already: the badge holds the number alone.
              <span className="vp-badge" data-testid={`client-version-${client.id}`}>
                {version.current}
              </span>
            ) : (
              <span className="vp-badge">{client.installed ? t('versionUnknown') : t('notInstalled')}</span>
            )}
            {/* Nothing checks what is released, so there is no "up to date": only a newer install found beside this one. */}
            {version?.updateAvailable ? (
              <span className="vp-badge vp-badge-warning">{t('versionUpdate', { current: version.current || '-', latest: version.latest || '-' })}</span>
            ) : null}
          </span>
        </Row>
        {nonEmptyText(client.configPath) ? (
          <Row label={t('file')}>
            <PathName path={client.configPath} testId={`client-file-${client.id}`} />
          </Row>
        ) : null}
        <Row label={t('configuredWithKey')}>{configuredKeyText(client, configuredKeyName)}</Row>
        {nonEmptyText(client.model) ? <Row label={t('currentModel')}>{client.model}</Row> : null}
        {target !== 'none' ? (
          <Row label={t('addressInUse')}>
            <span data-testid={`client-address-${client.id}`}>{addressInUse}</span>
          </Row>
        ) : null}
        {connection ? (
          <Row label={t('connectionStatusLabel')}>
            <span className={toneClass(connection.tone)} data-tone={connection.tone} data-testid={`connection-status-${client.id}`}>
              {connection.text}
            </span>
          </Row>
        ) : null}
      </div>

      {client.warnings && client.warnings.length > 0 ? (
        <div className="vp-alert vp-alert-warning vp-stack vp-stack-tight">
          {client.warnings.map((warning, index) => (
            <span key={index} className="vp-row">
              <AlertTriangle size={12} aria-hidden="true" />
              {localize(warning)}
            </span>
          ))}
        </div>
      ) : null}

      {duplicate ? (
        <div className="vp-alert vp-alert-warning vp-stack vp-stack-tight">
          <span>{t('duplicateUserInstallWarning')}</span>
          <span className="vp-mono vp-break-words">
            {duplicate.primaryPath} / {duplicate.duplicatePath}
          </span>
          <div>
            <button type="button" className="vp-btn vp-btn-sm vp-btn-danger" disabled={busy} onClick={() => onCleanupDuplicate?.(client.id)}>
              {t('duplicateUserInstallDelete')}
            </button>
          </div>
        </div>
      ) : null}

      <div className="vp-between vp-client-card-foot">
        <span className="vp-muted vp-text-xs">{nonEmptyText(client.configPath) ? fileNameOf(client.configPath) : ''}</span>
        {isDesktop ? (
          uninstallHint ? (
            <span className="vp-muted vp-text-xs" title={t(uninstallHint)} data-testid={`uninstall-hint-${client.id}`}>
              {t(uninstallHint)}
            </span>
          ) : null
        ) : (
          <button type="button" className="vp-btn vp-btn-sm" disabled={busy || !client.installed} onClick={() => onUninstall?.(client.id)}>
            {t('uninstall')}
          </button>
        )}
      </div>
    </div>
  );
}
