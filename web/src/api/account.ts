import { get, post, put } from "./client";

export interface LoginReply {
  access_token: string;
  expire_in: number;
  status: string;
}
export interface Profile {
  id: string;
  name?: string;
  email?: string;
  permissions?: string[];
}

export const login = (email: string, password: string) => post<LoginReply>("/account/login", { email, password });
export const getProfile = () => get<Profile>("/account/profile");
export const changePassword = (old_password: string, new_password: string) =>
  put<{ _id: string; result: string }>("/account/password", { old_password, new_password });
export const logout = () => post<unknown>("/account/logout");
