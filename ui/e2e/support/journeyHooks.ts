// The set-up every journey file shares: one Chromium for the file, and a program (with its relay)
// per journey that is stopped after it, whether the journey passed or not.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { launchChromium } from './browser';
import type { DesktopFixture } from './desktopFixture';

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
