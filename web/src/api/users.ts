// Native user accounts.
import { recordRoutes } from "./admin_records";

export interface UserAccount {
  id?: string;
  name?: string;
  email?: string;
  roles?: string[];
  /** Read as "***"; the create reply carries the generated one in clear, once. */
  password?: string;
}

export const userRoutes = recordRoutes<UserAccount>("/security/user/");
