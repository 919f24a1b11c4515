import { chromium, type Browser } from 'playwright-core';

export const chromiumPath = process.env.VARNEL_CHROMIUM ?? '/usr/bin/chromium';

/** Debian's Chromium, headless, with a fresh temporary profile and no background traffic. */
export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    timeout: 30_000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}
