import { ViewPlaceholder } from '../ViewPlaceholder';

export function ToolboxView() {
  return <ViewPlaceholder title="agents" />;
}
