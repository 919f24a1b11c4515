import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { builtInRelayHost, defaultPurchaseUrl, legacyRelayHosts } from '../../src/endpoints/deployment';
import { defaultEndpoints } from '../../src/endpoints/rules';

// The page and the back end must migrate the same hosts and default to the same addresses.
const buildConfig = readFileSync(join(__dirname, '../../../cmake/BuildConfig.cmake'), 'utf8');

function cacheDefault(name: string): string {
  const match = new RegExp(`set\\(${name} "([^"]*)"`).exec(buildConfig);
  if (!match) throw new Error(`${name} is not in the build configuration`);
  return match[1];
}

// The program's built-in addresses, its relay host filled in.
const builtInAddresses = readFileSync(join(__dirname, '../../../cmake/build_config.hpp.in'), 'utf8');

function builtInAddress(name: string): string {
  const match = new RegExp(`#define ${name} "([^"]*)"`).exec(builtInAddresses);
  if (!match) throw new Error(`${name} is not among the built-in addresses`);
  return match[1].replace(/@VARNEL_RELAY_HOST@/g, cacheDefault('VARNEL_RELAY_HOST')).replace(/@VARNEL_PURCHASE_URL@/g, cacheDefault('VARNEL_PURCHASE_URL'));
}

describe('deployment values', () => {
  // "Reset to built-in defaults" and a save must write what the program itself would use.
  it.each([
    ['apiBase', 'VARNEL_CFG_API_BASE'],
    ['gatewayBase', 'VARNEL_CFG_GATEWAY_BASE'],
    ['claudeBase', 'VARNEL_CFG_GATEWAY_BASE'],
    ['siteBase', 'VARNEL_CFG_SITE_BASE'],
    ['desktopAuthUrl', 'VARNEL_CFG_DESKTOP_AUTH_URL'],
    ['purchaseUrl', 'VARNEL_CFG_PURCHASE_URL'],
    ['paymentResultUrl', 'VARNEL_CFG_PAYMENT_RESULT_URL'],
  ] as const)('the page\'s default %s is the program\'s built-in one', (key, name) => {
    expect(defaultEndpoints[key]).toBe(builtInAddress(name));
  });

  it('match the back end build configuration', () => {
    expect(builtInRelayHost).toBe(cacheDefault('VARNEL_RELAY_HOST'));
    expect(legacyRelayHosts).toEqual([cacheDefault('VARNEL_LEGACY_RELAY_HOST_A'), cacheDefault('VARNEL_LEGACY_RELAY_HOST_B')]);
    expect(defaultPurchaseUrl).toBe(cacheDefault('VARNEL_PURCHASE_URL'));
  });
});
