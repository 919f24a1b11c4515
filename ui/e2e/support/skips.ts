import type { TestContext } from 'vitest';

/**
 * Whether every journey must run: CI sets CI, and there a journey that cannot run is a fault of
 * the machine, not a reason to pass.
 */
export function everyJourneyMustRun(env: NodeJS.ProcessEnv = process.env): boolean {
  const value = (env.CI ?? '').trim().toLowerCase();
  return value !== '' && value !== '0' && value !== 'false';
}

/**
 * Ends a journey that cannot run here: skipped with the reason (the run lists it at its end), or
 * failed with it where every journey must run.
 */
export function cannotRunHere(context: TestContext, reason: string, env: NodeJS.ProcessEnv = process.env): never {
  if (everyJourneyMustRun(env)) throw new Error(`this journey must run under CI, but cannot: ${reason}`);
  return context.skip(reason);
}

/** Why a journey that reaches the model gateway cannot run: it is reached over https under the relay's own host name. */
export const noPrivateHosts = 'the model gateway needs a private mount namespace (root), where the program trusts the relay TLS';
