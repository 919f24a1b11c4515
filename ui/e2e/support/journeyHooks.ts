// The set-up every journey file shares: one Chromium for the file, and a program (with its relay)
// per journey that is stopped after it, whether the journey passed or not.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, type TestContext } from 'vitest';
import { launchChromium } from './browser';
import { startDesktopFixture, type DesktopFixture, type DesktopFixtureOptions } from './desktopFixture';
import { cannotRunHere, noPrivateHosts } from './skips';

export interface JourneySession {
  browser: Browser;
  fixture: DesktopFixture | null;
}

export function journeyHooks(): JourneySession {
  const session = { fixture: null } as JourneySession;
  beforeAll(async () => {
    session.browser = await launchChromium();
  });
  afterAll(async () => {
    await session.browser?.close();
  });
  afterEach(async () => {
    await session.fixture?.stop();
    session.fixture = null;
  });
  return session;
}

/** Starts the journey's program and relay; where they cannot run here, the journey ends saying why (cannotRunHere). */
export async function startJourneyFixture(
  session: JourneySession,
  context: TestContext,
  options: DesktopFixtureOptions = {},
): Promise<DesktopFixture> {
  const started = await startDesktopFixture(options);
  if ('skipped' in started) return cannotRunHere(context, started.skipped);
  session.fixture = started.fixture;
  return session.fixture;
}

/** As startJourneyFixture, for a journey that reaches the model gateway (DesktopFixture.tls). */
export async function startGatewayJourneyFixture(
  session: JourneySession,
  context: TestContext,
  options: DesktopFixtureOptions = {},
): Promise<DesktopFixture> {
  const f = await startJourneyFixture(session, context, options);
  if (!f.tls) return cannotRunHere(context, noPrivateHosts);
  return f;
}
