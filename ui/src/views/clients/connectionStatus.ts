// The card's connection row: what the program knows of the client's way to the relay. The back end
// tests nothing by itself ("untested"); a manual test made on this page with the key the client is
// configured with says more, and names the model it used.
import type { ClientRecord } from '../../api/types';
import type { Translator } from '../../i18n';
import type { ConnectionTestRecord } from '../../store/clientsSlice';
import { connectivityTone, type Tone } from './lineDiff';

export interface ConnectionStatus {
  text: string;
  tone: Tone;
}

const stateKeys = {
  untested: 'connectionUntested',
  unconfigured: 'notConfigured',
  healthy: 'connectionHealthy',
  degraded: 'connectionDegraded',
  unreachable: 'connectionUnreachable',
} as const;

function isKnownState(state: string): state is keyof typeof stateKeys {
  return Object.prototype.hasOwnProperty.call(stateKeys, state);
}

/** The client is configured with the tested key: by the key id it names, else by the masked key it holds. */
function holdsTestedKey(client: Pick<ClientRecord, 'configuredKeyId' | 'configuredKey'>, test: ConnectionTestRecord): boolean {
  if (client.configuredKeyId !== undefined && client.configuredKeyId !== null) return client.configuredKeyId === test.keyId;
  return test.maskedKey !== '' && client.configuredKey === test.maskedKey;
}

/** None when the back end reported no connectivity for the client. */
export function connectionStatus(
  client: Pick<ClientRecord, 'connectivity' | 'configuredKeyId' | 'configuredKey'>,
  test: ConnectionTestRecord | undefined,
  t: Translator,
): ConnectionStatus | null {
  const state = client.connectivity?.state;
  if (state === undefined) return null;
  if (test !== undefined && state !== 'unconfigured' && holdsTestedKey(client, test)) {
    return test.passed
      ? { text: t('connectionTestPassed', { model: test.model }), tone: 'success' }
      : { text: t('connectionTestFailedWith', { model: test.model }), tone: 'danger' };
  }
  return { text: isKnownState(state) ? t(stateKeys[state]) : state, tone: connectivityTone(state) };
}
