import { ViewPlaceholder } from '../ViewPlaceholder';

export function RechargeView() {
  return <ViewPlaceholder title="recharge" hint="redeemPageHint" />;
}
