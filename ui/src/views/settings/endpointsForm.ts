// Rules of the server-configuration form: the host list text and which problems block a save.
import {
  backendAddressKeys,
  endpointFields,
  type EndpointAddressKey,
  type EndpointProblem,
  type EndpointProblemReason,
  type EndpointsRecord,
  type EnvironmentSetAddresses,
} from '../../endpoints/rules';
import type { DictionaryKey, Translator } from '../../i18n';

export type EndpointAddresses = Omit<EndpointsRecord, 'hosts'>;

/** One line per host, each host once (the built-in record names its host three times). */
export function hostsToText(hosts: readonly string[]): string {
  return [...new Set(hosts)].join('\n');
}

/** One host per line; blanks around a host, empty lines and repeated hosts are dropped. */
export function hostsFromText(text: string): string[] {
  const hosts = text
    .split('\n')
    .map((line) => line.replace(/\r$/, '').trim())
    .filter((line) => line !== '');
  return [...new Set(hosts)];
}

/**
 * Addresses this build fixes: the program always checks its own update feed, whatever a save
 * sends, so the form shows the one in use and never takes an edit for it.
 */
export const fixedEndpointKeys: readonly EndpointAddressKey[] = ['updateEndpoint'];

export function isFixedEndpoint(key: EndpointAddressKey): boolean {
  return fixedEndpointKeys.includes(key);
}

/** The record a save sends: the form's addresses, except the fixed ones, which stay as in use. */
export function draftRecord(form: EndpointAddresses, hostsText: string, inUse: Readonly<EndpointsRecord>): EndpointsRecord {
  const draft: EndpointsRecord = { ...form, hosts: hostsFromText(hostsText) };
  for (const key of fixedEndpointKeys) draft[key] = inUse[key];
  return draft;
}

export function addressesOf(record: Readonly<EndpointsRecord>): EndpointAddresses {
  const { hosts: _hosts, ...addresses } = record;
  return addresses;
}

// The update feed only warns: without the placeholder the check still runs, just without the version.
export function blocksSave(problems: readonly EndpointProblem[]): boolean {
  return problems.some((problem) => problem.key !== 'updateEndpoint');
}

const problemTexts: Record<EndpointProblemReason, DictionaryKey> = {
  required: 'endpointRequired',
  scheme: 'endpointSchemeRequired',
  versionPlaceholder: 'endpointVersionPlaceholderMissing',
};

// The update feed's texts name the placeholder itself, braces and all.
export const versionPlaceholderParams = { current_version: '{{current_version}}' };

export function fieldLabel(key: EndpointAddressKey, t: Translator): string {
  const field = endpointFields.find((candidate) => candidate.key === key);
  return field ? t(field.label) : key;
}

/** The messages of one field in the chosen language, joined by a blank; empty text when it has none. */
export function problemText(problems: readonly EndpointProblem[], key: EndpointAddressKey, t: Translator): string {
  return problems
    .filter((problem) => problem.key === key)
    .map((problem) => t(problemTexts[problem.reason], { label: fieldLabel(key, t), ...versionPlaceholderParams }))
    .join(' ');
}

/** The labels of the fields whose problems block a save, in form order, for the toast. */
export function blockingLabels(problems: readonly EndpointProblem[], t: Translator): string {
  const keys = [...new Set(problems.filter((problem) => problem.key !== 'updateEndpoint').map((problem) => problem.key))];
  return keys.map((key) => fieldLabel(key, t)).join(', ');
}

/**
 * True when the saved record differs from the one in use in something that a restart would bring
 * into use; the addresses the environment sets stay as they are across a restart.
 */
export function awaitsRestart(inUse: Readonly<EndpointsRecord>, saved: Readonly<EndpointsRecord>, environment: EnvironmentSetAddresses): boolean {
  if (hostsToText(inUse.hosts) !== hostsToText(saved.hosts)) return true;
  return backendAddressKeys.some((key) => environment[key] === undefined && inUse[key] !== saved[key]);
}
