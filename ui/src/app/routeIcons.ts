import {
  Boxes,
  ChartColumn,
  CreditCard,
  History,
  KeyRound,
  LayoutDashboard,
  Server,
  Settings,
  User,
  WandSparkles,
  Wrench,
  type LucideIcon,
} from 'lucide-react';
import type { RouteKey } from './routes';

export const routeIcons: Record<RouteKey, LucideIcon> = {
  overview: LayoutDashboard,
  keys: KeyRound,
  recharge: CreditCard,
  settings: Settings,
  account: User,
  clients: Server,
  toolbox: Wrench,
  backup: Boxes,
  codex: History,
  studio: WandSparkles,
  usage: ChartColumn,
};
