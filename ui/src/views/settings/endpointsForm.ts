// Rules of the server-configuration form: the host list text and which problems block a save.
import type { EndpointAddressKey, EndpointProblem, EndpointsRecord } from '../../endpoints/rules';

export type EndpointAddresses = Omit<EndpointsRecord, 'hosts'>;

export function hostsToText(hosts: readonly string[]): string {
  return hosts.join('\n');
}

/** One host per line; blanks around a host and empty lines are dropped. */
export function hostsFromText(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.replace(/\r$/, '').trim())
    .filter((line) => line !== '');
}

export function draftRecord(form: EndpointAddresses, hostsText: string): EndpointsRecord {
  return { ...form, hosts: hostsFromText(hostsText) };
}

export function addressesOf(record: Readonly<EndpointsRecord>): EndpointAddresses {
  const { hosts: _hosts, ...addresses } = record;
  return addresses;
}

// The update feed only warns: without the placeholder the check still runs, just without the version.
export function blocksSave(problems: readonly EndpointProblem[]): boolean {
  return problems.some((problem) => problem.key !== 'updateEndpoint');
}

/** The messages of one field, joined by a blank; empty text when it has none. */
export function problemText(problems: readonly EndpointProblem[], key: EndpointAddressKey): string {
  return problems
    .filter((problem) => problem.key === key)
    .map((problem) => problem.message)
    .join(' ');
}
