// The phases of a browser pairing, the alert group each belongs to and the text it shows.
import type { DictionaryKey } from '../../i18n';

export type PairingPhase =
  | 'idle'
  | 'starting'
  | 'waiting'
  | 'slow_down'
  | 'network_error'
  | 'credential_error'
  | 'authorized'
  | 'expired'
  | 'cancelled'
  | 'denied'
  | 'unavailable'
  | 'failed'
  | 'error';

/** Decides the alert style and the actions: waiting polls on, failed offers to start again. */
export type PairingGroup = 'none' | 'waiting' | 'success' | 'failed';

export const pairingPhases: Readonly<Record<PairingPhase, { group: PairingGroup; label: DictionaryKey | null }>> = {
  idle: { group: 'none', label: null },
  starting: { group: 'none', label: 'pairingStarting' },
  waiting: { group: 'waiting', label: 'waitingForAuthorization' },
  slow_down: { group: 'waiting', label: 'pairingSlowDown' },
  network_error: { group: 'waiting', label: 'networkRetrying' },
  credential_error: { group: 'waiting', label: 'pairingCredentialRetrying' },
  authorized: { group: 'success', label: 'pairingAuthorized' },
  expired: { group: 'failed', label: 'desktopFlowExpired' },
  cancelled: { group: 'failed', label: 'pairingCancelled' },
  denied: { group: 'failed', label: 'desktopFlowDenied' },
  unavailable: { group: 'failed', label: 'desktopAuthUnavailable' },
  failed: { group: 'failed', label: 'pairingFailed' },
  error: { group: 'failed', label: 'pairingFailed' },
};

export const pairingGroupOf = (phase: PairingPhase): PairingGroup => pairingPhases[phase].group;

/** The phase of a poll answer that keeps polling ("pending", or any retryable status). */
export function retryingPhaseOf(status: string): PairingPhase {
  switch (status) {
    case 'slow_down':
    case 'network_error':
    case 'credential_error':
      return status;
    default:
      return 'waiting';
  }
}

// The relay's code for a pairing the user refused on its page. It arrives as the status, or, where
// the program reports an unknown status as failed, as the reason it passes on.
const deniedCode = 'DESKTOP_FLOW_DENIED';

/** The phase of a poll answer that ends the polling. */
export function finalPhaseOf(status: string, message: string | null = null): PairingPhase {
  if (status === 'DESKTOP_FLOW_CANCELLED') return 'cancelled';
  if (status === 'DESKTOP_FLOW_EXPIRED') return 'expired';
  if (status === deniedCode || message?.trim() === deniedCode) return 'denied';
  if (status === 'unavailable') return 'unavailable';
  return 'failed';
}

// The word the program passes on when the relay gave no reason for a failure: the label says it already.
const bareFailure = 'failed';

/** What the alert shows under a final phase's label: the answer's message, unless it is only a code or the bare word. */
export function finalMessageOf(phase: PairingPhase, message: string | null): string | null {
  if (phase === 'denied') return null;
  if (phase === 'failed' && message?.trim() === bareFailure) return null;
  return message;
}

/** True for a failure that says the relay offers no desktop sign-in at all. */
export function isDesktopAuthUnavailable(failure: unknown): boolean {
  const message = failure instanceof Error ? failure.message : String(failure);
  return (
    /http\s*(?:404|405)(?!\d)/i.test(message) ||
    /desktop login service unavailable/i.test(message) ||
    /desktop authorization[\s\S]*(?:unavailable|not found)/i.test(message)
  );
}
