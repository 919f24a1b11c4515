// The line under a successful redeem: what the code gave, then where the account now stands.
import type { RedeemResult } from '../../api/types';
import { formatBalance, type DictionaryKey, type Translator } from '../../i18n';

// What a code of each counted type gives, with its unit: a subscription is counted in days.
const countedTypes: Readonly<Record<string, DictionaryKey>> = {
  subscription: 'redeemSubscriptionDays',
  concurrency: 'redeemConcurrencyCount',
};

/**
 * "Credited $20.00 · Balance now $168.50" for a balance code (any type the page does not know is
 * one: the relay credits the balance by default), "Concurrency: 2 · Concurrency now 5" or
 * "Subscription: 30 days" for the others. The balance is in dollars, written as everywhere else on
 * the page.
 */
export function redeemOutcomeLine(result: RedeemResult, t: Translator): string {
  const counted = Object.prototype.hasOwnProperty.call(countedTypes, result.type) ? countedTypes[result.type] : undefined;
  const parts = [counted ? t(counted, { count: result.value }) : t('redeemBalance', { amount: formatBalance(result.value) })];
  if (typeof result.newBalance === 'number') parts.push(`${t('balanceAfterRedeem')} ${formatBalance(result.newBalance)}`);
  if (typeof result.newConcurrency === 'number') parts.push(`${t('concurrencyAfterRedeem')} ${result.newConcurrency}`);
  return parts.join(' · ');
}
