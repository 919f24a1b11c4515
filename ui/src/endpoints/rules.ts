// Pure rules of the endpoints record: defaults, merging, legacy-host migration, validation and
// the small address builders.
import { builtInRelayHost, defaultPurchaseUrl, legacyRelayHosts } from './deployment';
import type { SettingsTextKey } from '../i18n/dictionaries/settings';

export interface EndpointsRecord {
  apiBase: string;
  gatewayBase: string;
  claudeBase: string;
  siteBase: string;
  desktopAuthUrl: string;
  purchaseUrl: string;
  paymentResultUrl: string;
  updateEndpoint: string;
  hosts: string[];
}

export type EndpointAddressKey = Exclude<keyof EndpointsRecord, 'hosts'>;

const relayOrigin = `https://${builtInRelayHost}`;

// The program's own built-in addresses (cmake/build_config.hpp.in), so that saving these writes
// exactly the program's defaults: its API base ends in "/".
export const defaultEndpoints: Readonly<EndpointsRecord> = Object.freeze({
  apiBase: `${relayOrigin}/api/v1/`,
  gatewayBase: `${relayOrigin}/v1`,
  claudeBase: `${relayOrigin}/v1`,
  siteBase: relayOrigin,
  desktopAuthUrl: `${relayOrigin}/desktop-auth`,
  purchaseUrl: defaultPurchaseUrl,
  paymentResultUrl: `${relayOrigin}/payment/result`,
  updateEndpoint: `${relayOrigin}/download/latest.json?r={{current_version}}`,
  hosts: Object.freeze([builtInRelayHost]) as unknown as string[],
});

export function copyEndpoints(record: Readonly<EndpointsRecord>): EndpointsRecord {
  return { ...record, hosts: [...record.hosts] };
}

/** The editable address fields, in order, with the dictionary keys of their label and hint. */
export const endpointFields: readonly { key: EndpointAddressKey; label: SettingsTextKey; hint: SettingsTextKey }[] = [
  { key: 'apiBase', label: 'endpointApiBaseLabel', hint: 'endpointApiBaseHint' },
  { key: 'gatewayBase', label: 'endpointGatewayBaseLabel', hint: 'endpointGatewayBaseHint' },
  { key: 'claudeBase', label: 'endpointClaudeBaseLabel', hint: 'endpointClaudeBaseHint' },
  { key: 'siteBase', label: 'endpointSiteBaseLabel', hint: 'endpointSiteBaseHint' },
  { key: 'desktopAuthUrl', label: 'endpointDesktopAuthUrlLabel', hint: 'endpointDesktopAuthUrlHint' },
  { key: 'purchaseUrl', label: 'endpointPurchaseUrlLabel', hint: 'endpointPurchaseUrlHint' },
  { key: 'paymentResultUrl', label: 'endpointPaymentResultUrlLabel', hint: 'endpointPaymentResultUrlHint' },
  { key: 'updateEndpoint', label: 'endpointUpdateEndpointLabel', hint: 'endpointUpdateEndpointHint' },
];

const addressKeys: readonly EndpointAddressKey[] = [
  'apiBase',
  'gatewayBase',
  'claudeBase',
  'siteBase',
  'desktopAuthUrl',
  'purchaseUrl',
  'paymentResultUrl',
  'updateEndpoint',
];

const migratedKeys: readonly EndpointAddressKey[] = [
  'apiBase',
  'siteBase',
  'desktopAuthUrl',
  'paymentResultUrl',
  'gatewayBase',
  'claudeBase',
];

export function trimTrailingSlashes(value?: string | null): string {
  return (value ?? '').trim().replace(/\/+$/, '');
}

function parseUrl(value: string): URL | null {
  try {
    return new URL(value);
  } catch {
    return null;
  }
}

/** The base with exactly one trailing "/v1" path segment. */
export function normalizeGatewayBase(value?: string | null): string {
  const trimmed = trimTrailingSlashes(value);
  if (trimmed === '') return trimmed;
  const url = parseUrl(trimmed);
  if (!url) return trimmed;
  let path = url.pathname.replace(/\/+$/, '');
  while (path.endsWith('/v1/v1')) path = path.slice(0, -3);
  if (!path.endsWith('/v1')) path += '/v1';
  url.pathname = path;
  return trimTrailingSlashes(url.toString());
}

// The URL parser forgets a port equal to the scheme's default, so look at the text itself.
function hasExplicitPort(text: string, url: URL): boolean {
  return url.port !== '' || /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?(?:\[[^\]]*\]|[^:/?#]*):/i.test(text);
}

export function isLegacyRelayHost(host: string): boolean {
  return legacyRelayHosts.includes(host);
}

/** The same address on the built-in relay host when it was on a legacy host. */
export function migrateLegacyHost(value: string): string {
  const trimmed = value.trim();
  const url = parseUrl(trimmed);
  if (!url) return value;
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') return value;
  if (hasExplicitPort(trimmed, url) || !isLegacyRelayHost(url.hostname)) return value;
  url.hostname = builtInRelayHost;
  const moved = url.toString();
  return trimmed.endsWith('/') ? moved : moved.replace(/\/+$/, '');
}

/** Lays the usable members of a payload over a base record (store spelling only). */
export function mergeEndpoints(base: Readonly<EndpointsRecord>, payload: unknown): EndpointsRecord {
  const result = copyEndpoints(base);
  const source = payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
  const hosts = source.hosts;
  if (Array.isArray(hosts)) {
    result.hosts = hosts.filter(
      (host) => !(typeof host === 'string' && isLegacyRelayHost(host.trim().toLowerCase())),
    ) as string[];
  }
  for (const key of addressKeys) {
    const value = source[key];
    if (typeof value === 'string' && value.trim() !== '') result[key] = value.trim();
  }
  for (const key of migratedKeys) result[key] = migrateLegacyHost(result[key]);
  if (!result.hosts.includes(builtInRelayHost)) result.hosts.push(builtInRelayHost);
  result.gatewayBase = normalizeGatewayBase(result.gatewayBase);
  result.claudeBase = normalizeGatewayBase(result.claudeBase);
  // The program checks the build's own feed whatever was stored or sent, so the page names that one.
  result.updateEndpoint = defaultEndpoints.updateEndpoint;
  return result;
}

/** What is wrong with a field; the view words it in the chosen language. */
export type EndpointProblemReason = 'required' | 'scheme' | 'versionPlaceholder';

export interface EndpointProblem {
  key: EndpointAddressKey;
  reason: EndpointProblemReason;
}

const versionPlaceholder = '{{current_version}}';

export function validateEndpoints(record: Partial<Record<keyof EndpointsRecord, unknown>>): EndpointProblem[] {
  const problems: EndpointProblem[] = [];
  for (const field of endpointFields) {
    const raw = record[field.key];
    const value = raw === undefined || raw === null ? '' : String(raw).trim();
    if (value === '') {
      problems.push({ key: field.key, reason: 'required' });
      continue;
    }
    if (!/^https?:\/\/\S/i.test(value)) problems.push({ key: field.key, reason: 'scheme' });
  }
  const update = record.updateEndpoint === undefined || record.updateEndpoint === null ? '' : String(record.updateEndpoint).trim();
  if (update !== '' && !update.includes(versionPlaceholder)) problems.push({ key: 'updateEndpoint', reason: 'versionPlaceholder' });
  return problems;
}

/** Appends the non-empty pairs as a form-encoded query. */
export function appendQuery(url: string, pairs: Record<string, string | number | null | undefined>): string {
  const trimmed = (url ?? '').trim();
  if (trimmed === '') return '';
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(pairs)) {
    if (value === undefined || value === null || value === '') continue;
    query.append(name, String(value));
  }
  const encoded = query.toString();
  if (encoded === '') return trimmed;
  return `${trimmed}${trimmed.includes('?') ? '&' : '?'}${encoded}`;
}

export function fillCurrentVersion(url: string, version?: string | null): string {
  return (url ?? '').replace(/\{\{\s*current_version\s*\}\}/g, () => version ?? '');
}

/**
 * The record in the back end's spelling, as `set_endpoints` reads it. Members it does not know
 * would be ignored, leaving the back end to save its defaults.
 */
export function toBackendEndpoints(record: Readonly<EndpointsRecord>): Record<string, unknown> {
  return {
    api_base: record.apiBase,
    gateway_base: record.gatewayBase,
    claude_base: record.claudeBase,
    site_base: record.siteBase,
    desktop_auth_url: record.desktopAuthUrl,
    purchase_url: record.purchaseUrl,
    payment_result_url: record.paymentResultUrl,
    update_endpoint: record.updateEndpoint,
    hosts: [...record.hosts],
  };
}

// The back end's spelling of the addresses it keeps. Its update feed carries no version placeholder
// and is pinned to the built-in feed, so the page keeps its own.
const backendAddressNames: readonly [EndpointAddressKey, string][] = [
  ['apiBase', 'api_base'],
  ['gatewayBase', 'gateway_base'],
  ['claudeBase', 'claude_base'],
  ['siteBase', 'site_base'],
  ['desktopAuthUrl', 'desktop_auth_url'],
  ['purchaseUrl', 'purchase_url'],
  ['paymentResultUrl', 'payment_result_url'],
];

/** The addresses that the page and the program's file both keep; the update feed is the page's alone. */
export const backendAddressKeys: readonly EndpointAddressKey[] = backendAddressNames.map(([key]) => key);

/** A record of the back end (`get_endpoints`, `set_endpoints`) in the page's spelling, for `mergeEndpoints`. */
export function fromBackendEndpoints(payload: unknown): Partial<Record<keyof EndpointsRecord, unknown>> {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return {};
  const source = payload as Record<string, unknown>;
  const record: Partial<Record<keyof EndpointsRecord, unknown>> = { hosts: source.hosts };
  for (const [key, name] of backendAddressNames) record[key] = source[name];
  return record;
}

/** The addresses the environment set when the program started, each with its variable's name. */
export type EnvironmentSetAddresses = Partial<Record<EndpointAddressKey, string>>;

export function environmentSetAddresses(payload: unknown): EnvironmentSetAddresses {
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return {};
  const source = payload as Record<string, unknown>;
  const found: EnvironmentSetAddresses = {};
  for (const [key, name] of backendAddressNames) {
    const variable = source[name];
    if (typeof variable === 'string' && variable !== '') found[key] = variable;
  }
  return found;
}
