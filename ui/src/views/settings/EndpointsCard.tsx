import { AlertTriangle, ExternalLink, LoaderCircle, RotateCcw, Save, Server } from 'lucide-react';
import { useEffect, useState } from 'react';
import { isDesktopRuntime } from '../../api/invoke';
import { appStore } from '../../store/appStore';
import { handOffToBrowser } from '../../store/browserHandOff';
import {
  currentEndpoints,
  desktopAuthorizationUrl,
  purchasePageUrl,
  useEndpointsStore,
  type EndpointsSource,
} from '../../store/endpointsStore';
import { defaultEndpoints, endpointFields, validateEndpoints, type EndpointProblem } from '../../endpoints/rules';
import { useI18n, type DictionaryKey } from '../../i18n';
import {
  addressesOf,
  awaitsRestart,
  blockingLabels,
  blocksSave,
  draftRecord,
  hostsToText,
  isFixedEndpoint,
  problemText,
  versionPlaceholderParams,
  type EndpointAddresses,
} from './endpointsForm';

const sourceTexts: Record<EndpointsSource, DictionaryKey> = {
  backend: 'endpointSourceBackend',
  local: 'endpointSourceLocal',
  default: 'endpointSourceDefault',
};

// A browser that does not come up is reported with the address to copy.
const openPage = (url: string) => void handOffToBrowser(url);

/** The server addresses the page shows and opens, edited over the endpoints store. */
export function EndpointsCard() {
  const { t, localize } = useI18n();
  const endpoints = useEndpointsStore((state) => state.endpoints);
  const saved = useEndpointsStore((state) => state.saved);
  const environment = useEndpointsStore((state) => state.environment);
  const source = useEndpointsStore((state) => state.source);
  const saving = useEndpointsStore((state) => state.saving);
  const error = useEndpointsStore((state) => state.error);
  const load = useEndpointsStore((state) => state.load);
  const save = useEndpointsStore((state) => state.save);

  // The form edits what is saved; an address the environment sets is shown as in use and left
  // out of the edit, so a save keeps the file's own value for it.
  const [form, setForm] = useState<EndpointAddresses>(() => addressesOf(saved));
  const [hostsText, setHostsText] = useState(() => hostsToText(saved.hosts));
  const [problems, setProblems] = useState<EndpointProblem[]>([]);
  // Reset only fills the form: nothing is saved until Save, which the notice says.
  const [filledWithDefaults, setFilledWithDefaults] = useState(false);

  // Whenever the store's record changes (load, save), unsaved edits give way to it.
  useEffect(() => {
    setForm(addressesOf(saved));
    setHostsText(hostsToText(saved.hosts));
    setFilledWithDefaults(false);
  }, [saved]);

  const onReset = () => {
    setForm(addressesOf(defaultEndpoints));
    setHostsText(hostsToText(defaultEndpoints.hosts));
    setProblems([]);
    setFilledWithDefaults(true);
  };

  const environmentBadge = (variable: string | undefined, testId: string) =>
    variable ? (
      <span className="vp-badge vp-badge-warning" data-testid={testId}>
        {t('endpointSetByEnvironment', { variable })}
      </span>
    ) : null;
  const effectiveLine = (label: string, key: 'apiBase' | 'gatewayBase' | 'claudeBase') => (
    <div className="vp-row">
      <code className="vp-mono vp-break" data-testid={`endpoints-effective-${key}`}>{`${label}: ${endpoints[key]}`}</code>
      {environmentBadge(environment[key], `endpoints-effective-${key}-environment`)}
    </div>
  );
  const setByEnvironment = Object.keys(environment).length > 0;

  const onSave = async () => {
    const draft = draftRecord(form, hostsText, endpoints);
    const found = validateEndpoints(draft);
    setProblems(found);
    const { pushToast } = appStore.getState();
    if (blocksSave(found)) {
      pushToast('error', t('endpointsValidationFailed', { fields: blockingLabels(found, t) }));
      return;
    }
    const outcome = await save(draft);
    if (outcome.ok) pushToast('success', t('endpointsSaved'));
    else pushToast('warning', t('endpointsSavedLocal'));
    await load();
  };

  const isBackend = source === 'backend';
  return (
    <section className="vp-card vp-stack" data-testid="endpoints-card">
      <div className="vp-card-head">
        <span className="vp-card-title vp-row">
          <Server size={16} aria-hidden="true" />
          {t('serverConfig')}
        </span>
        <span className={isBackend ? 'vp-badge vp-badge-success' : 'vp-badge vp-badge-warning'} data-testid="endpoints-source">
          {t('labelledValue', { label: t('endpointSource'), value: t(sourceTexts[source]) })}
        </span>
      </div>
      <p className="vp-muted">{t('serverConfigHint')}</p>
      {setByEnvironment ? (
        <div className="vp-alert vp-alert-warning" data-testid="endpoints-environment-note">
          {t('endpointsEnvironmentNote')}
        </div>
      ) : null}
      {error ? (
        <div className="vp-alert vp-alert-warning vp-alert-row" role="alert" data-testid="endpoints-error">
          <AlertTriangle size={14} aria-hidden="true" />
          <span className="vp-break-words">{t(error.key, { error: localize(error.detail) })}</span>
        </div>
      ) : null}
      <div>
        {endpointFields.map((field) => {
          const id = `endpoint-${field.key}`;
          if (isFixedEndpoint(field.key)) {
            return (
              <div className="vp-field" key={field.key}>
                <label htmlFor={id}>{t(field.label)}</label>
                <input id={id} className="vp-input vp-mono" spellCheck={false} value={endpoints[field.key]} readOnly aria-describedby={`${id}-fixed`} />
                <span id={`${id}-fixed`} className="vp-muted vp-section-hint vp-endpoint-hint" data-testid={`${id}-fixed`}>
                  {t('endpointUpdateEndpointFixed')}
                </span>
              </div>
            );
          }
          const fieldProblems = problemText(problems, field.key, t);
          const variable = environment[field.key];
          return (
            <div className="vp-field" key={field.key}>
              <label htmlFor={id}>{t(field.label)}</label>
              <input
                id={id}
                className="vp-input vp-mono"
                spellCheck={false}
                value={variable ? endpoints[field.key] : form[field.key]}
                readOnly={variable !== undefined}
                placeholder={defaultEndpoints[field.key]}
                onChange={(event) => {
                  const value = event.target.value;
                  setForm((current) => ({ ...current, [field.key]: value }));
                }}
              />
              {variable ? <div>{environmentBadge(variable, `${id}-environment`)}</div> : null}
              <span className="vp-muted vp-section-hint vp-endpoint-hint">{t(field.hint, versionPlaceholderParams)}</span>
              {fieldProblems ? (
                <div className="vp-alert vp-alert-warning" role="alert" data-testid={`${id}-problem`}>
                  {fieldProblems}
                </div>
              ) : null}
            </div>
          );
        })}
        <div className="vp-field">
          <label htmlFor="endpoint-hosts">{t('endpointHostsLabel')}</label>
          <textarea
            id="endpoint-hosts"
            className="vp-textarea vp-mono"
            rows={3}
            spellCheck={false}
            value={hostsText}
            onChange={(event) => setHostsText(event.target.value)}
          />
          <span className="vp-muted vp-section-hint">{t('endpointsHostsHint')}</span>
        </div>
      </div>
      <div className="vp-row">
        <button type="button" className="vp-btn vp-btn-primary" disabled={saving} data-testid="endpoints-save" onClick={() => void onSave()}>
          {saving ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : <Save size={14} aria-hidden="true" />}
          {t('save')}
        </button>
        <button type="button" className="vp-btn" disabled={saving} data-testid="endpoints-reload" onClick={() => void load()}>
          {t('loadEndpoints')}
        </button>
        <button type="button" className="vp-btn" disabled={saving} data-testid="endpoints-reset" onClick={onReset}>
          <RotateCcw size={14} aria-hidden="true" />
          {t('endpointsReset')}
        </button>
        <button type="button" className="vp-btn" data-testid="endpoints-open-auth" onClick={() => openPage(desktopAuthorizationUrl())}>
          <ExternalLink size={14} aria-hidden="true" />
          {t('openDesktopAuthUrl')}
        </button>
        <button type="button" className="vp-btn" data-testid="endpoints-open-purchase" onClick={() => openPage(purchasePageUrl())}>
          <ExternalLink size={14} aria-hidden="true" />
          {t('openPurchaseUrl')}
        </button>
        <button type="button" className="vp-btn" data-testid="endpoints-open-site" onClick={() => openPage(currentEndpoints().siteBase)}>
          <ExternalLink size={14} aria-hidden="true" />
          {t('openSiteBase')}
        </button>
      </div>
      {filledWithDefaults ? (
        <div className="vp-alert" role="status" data-testid="endpoints-reset-filled">
          {isDesktopRuntime() ? t('endpointsResetFilled', { action: t('save') }) : t('endpointsResetFilledHere', { action: t('save') })}
        </div>
      ) : null}
      {awaitsRestart(endpoints, saved, environment) ? (
        <div className="vp-alert vp-alert-warning" role="status" data-testid="endpoints-restart-pending">
          {t('endpointsRestartPending')}
        </div>
      ) : null}
      <div className="vp-card vp-stack vp-stack-tight" data-testid="endpoints-effective">
        <span className="vp-card-title">{t('endpointsEffective')}</span>
        {effectiveLine('API', 'apiBase')}
        {effectiveLine('GATEWAY', 'gatewayBase')}
        {effectiveLine('CLAUDE', 'claudeBase')}
        <span className="vp-muted">{t('gatewayEffectiveHint')}</span>
      </div>
    </section>
  );
}
